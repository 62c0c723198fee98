# Run by ctest as it starts, from the include file pelk_add_test_suites() writes for a
# GoogleTest program (which sets the PELK_SUITES_ variables): lists the program's suites
# and adds one test per suite, named "<suite>.*", that runs the suite's tests in one
# process. The list is made again whenever the program is newer than it.
if(NOT EXISTS "${PELK_SUITES_PROGRAM}")
  add_test("${PELK_SUITES_TARGET}_NOT_BUILT" "${PELK_SUITES_TARGET}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${PELK_SUITES_LIST}" OR "${PELK_SUITES_PROGRAM}" IS_NEWER_THAN "${PELK_SUITES_LIST}")
  execute_process(COMMAND "${PELK_SUITES_PROGRAM}" --gtest_list_tests
    WORKING_DIRECTORY "${PELK_SUITES_DIRECTORY}"
    OUTPUT_VARIABLE listed ERROR_VARIABLE listed RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Couldn't list the tests of ${PELK_SUITES_PROGRAM} (${status}):\n${listed}")
  endif()
  file(WRITE "${PELK_SUITES_LIST}" "${listed}")
endif()

# A suite whose tests are all disabled is listed as a disabled test; one whose tests all
# skipped themselves passes none, and is reported as skipped.
macro(_pelk_add_suite)
  if(NOT suite STREQUAL "")
    add_test("${suite}.*" "${PELK_SUITES_PROGRAM}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}.*" PROPERTIES
      WORKING_DIRECTORY "${PELK_SUITES_DIRECTORY}"
      LABELS unit
      ENVIRONMENT "${PELK_SUITES_ENVIRONMENT}"
      SKIP_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests")
    if(enabled EQUAL 0)
      set_tests_properties("${suite}.*" PROPERTIES DISABLED TRUE)
    endif()
  endif()
endmacro()

# "Suite." (or "Prefix/Suite.  # TypeParam = ...") starts a suite; its tests follow, two
# blanks in. gtest_main's first line has blanks in it and matches neither.
file(STRINGS "${PELK_SUITES_LIST}" lines)
set(suite "")
set(enabled 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    _pelk_add_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(enabled 0)
  elseif(NOT suite STREQUAL "" AND line MATCHES "^  ([^ ]+)")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      math(EXPR enabled "${enabled} + 1")
    endif()
  endif()
endforeach()
_pelk_add_suite()
