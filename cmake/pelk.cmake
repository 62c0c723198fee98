# Helpers shared by every area's CMakeLists.txt.
include_guard(GLOBAL)

# Flags every target of ours gets: warnings, and the sanitizers when asked for.
add_library(pelk_warnings INTERFACE)
target_compile_options(pelk_warnings INTERFACE -Wall -Wextra)
target_include_directories(pelk_warnings INTERFACE ${PROJECT_SOURCE_DIR})

add_library(pelk_flags INTERFACE)
target_link_libraries(pelk_flags INTERFACE pelk_warnings)
if(PELK_SANITIZE)
  target_compile_options(pelk_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(pelk_flags INTERFACE -fsanitize=address,undefined)
  # The sanitizers keep a record of every global and every check that holds addresses: in
  # a position-independent program the loader relocates a million of them at each start,
  # half of what starting a test or a sanitized pelk costs, and the suite starts thousands.
  # Position-independence changes nothing of what the sanitizers check.
  target_link_options(pelk_flags INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  # The leak check at exit scans the writable data of every module loaded, and the shared
  # UBSan runtime brings 6 MB of it, never touched before: the scan faults in every page,
  # a third of what starting and ending a sanitized program costs (pelk help: 165 ms, 105
  # linked statically). Linked into the program, only the parts it uses come, with the
  # same checks and reports.
  target_link_options(pelk_flags INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static-libubsan>)
endif()
if(PELK_TSAN)
  target_compile_options(pelk_flags INTERFACE -fsanitize=thread)
  target_link_options(pelk_flags INTERFACE -fsanitize=thread)
endif()
if(PELK_FUZZ)
  # libFuzzer needs clang; the libraries get its coverage hooks, each fuzz program its driver.
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "PELK_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  target_compile_options(pelk_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(pelk_flags INTERFACE -fsanitize=address,undefined)
  add_custom_target(pelk_fuzzers)
endif()

# A test program's own code runs once per test, and most of its build time is spent
# optimising and instrumenting the GoogleTest macros: it is built for compile speed, not
# optimised at all (a quarter off each sanitized compile of tests), while the code under
# test keeps the build's optimisation. The sanitizers check it the same.
add_library(pelk_test_code INTERFACE)
target_compile_options(pelk_test_code INTERFACE -O0)

# The test programs read GoogleTest's headers and the standard library's most used ones
# from one header precompiled for all of them: at -O0, reading and parsing headers is a
# third of a test program's compile (an eighth less with it). Made by this target, with
# the same flags and definitions as every program that uses it: GCC refuses a precompiled
# header made with other flags, and -Winvalid-pch says so. (A fuzz program's own headers
# are most of its compile: it gains nothing from it.)
# The definitions every test program gets, and so the header too.
add_library(pelk_test_definitions INTERFACE)
target_compile_definitions(pelk_test_definitions INTERFACE
  PELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PELK_BINARY_DIR="${PROJECT_BINARY_DIR}")
if(PELK_TESTS AND NOT PELK_FUZZ)
  add_library(pelk_test_headers OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_headers.cpp)
  target_link_libraries(pelk_test_headers PRIVATE pelk_flags pelk_test_code pelk_test_definitions GTest::gtest
    GTest::gmock)
  target_precompile_headers(pelk_test_headers PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdint> <cstdlib> <filesystem> <fstream> <functional>
    <map> <memory> <optional> <sstream> <string> <string_view> <thread> <utility> <vector>)
endif()

# Compiles the test program TARGET with the shared precompiled headers.
function(pelk_test_program_headers target)
  target_link_libraries(${target} PRIVATE pelk_test_definitions)
  target_precompile_headers(${target} REUSE_FROM pelk_test_headers)
endfunction()

# Registers a GoogleTest program's tests with CTest one suite to a test ("<suite>.*", run
# as --gtest_filter=<suite>.*), listed from the program as ctest starts, with the label
# unit. A sanitized program spends more of a core starting and ending (the sanitizers
# register, and at exit scan, a few hundred thousand globals) than most unit tests take:
# one process per test spent a third of the unit tests' processor time there. Run one
# test with the program's own --gtest_filter.
function(pelk_add_test_suites target)
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"set(PELK_SUITES_TARGET [==[${target}]==])
set(PELK_SUITES_PROGRAM [==[$<TARGET_FILE:${target}>]==])
set(PELK_SUITES_LIST [==[${base}_list.txt]==])
set(PELK_SUITES_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(PELK_SUITES_ENVIRONMENT [==[PELK_BINARY_DIR=${PROJECT_BINARY_DIR}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/test_suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# The fuzz programs' driver of the ordinary build, compiled once for all of them.
if(PELK_TESTS AND NOT PELK_FUZZ)
  add_library(pelk_fuzz_main OBJECT ${PROJECT_SOURCE_DIR}/tests/fuzz/fuzz_main.cpp)
  target_link_libraries(pelk_fuzz_main PRIVATE pelk_flags)
endif()

# The subfolders of DIR (relative to the current source dir) that are areas of their own.
function(_pelk_own_subdirs dir out)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  set(result)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    list(APPEND result ${d})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_pelk_drop_owned files_var owned)
  set(kept)
  foreach(f IN LISTS ${files_var})
    set(skip FALSE)
    foreach(d IN LISTS owned)
      string(FIND "${f}" "${d}/" pos)
      if(pos EQUAL 0)
        set(skip TRUE)
      endif()
    endforeach()
    if(NOT skip)
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${files_var} ${kept} PARENT_SCOPE)
endfunction()

# pelk_library(NAME target [DEPS targets...] [TEST_DEPS targets...])
# One static library from every .cpp under the current folder (subfolders with a
# CMakeLists.txt of their own are other areas), one GoogleTest program from the
# *_test.cpp files, and one fuzz-smoke program per *_fuzz.cpp.
function(pelk_library)
  cmake_parse_arguments(A "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  set(here ${CMAKE_CURRENT_SOURCE_DIR})
  _pelk_own_subdirs(${here} owned)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${here}/*.cpp)
  _pelk_drop_owned(all "${owned}")
  set(sources)
  set(tests)
  set(fuzzers)
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()

  if(sources)
    add_library(${A_NAME} STATIC ${sources})
    target_link_libraries(${A_NAME} PUBLIC pelk_flags ${A_DEPS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_link_libraries(${A_NAME} INTERFACE pelk_flags ${A_DEPS})
  endif()

  if(tests AND PELK_TESTS)
    add_executable(${A_NAME}_tests ${tests})
    target_link_libraries(${A_NAME}_tests PRIVATE ${A_NAME} ${A_TEST_DEPS} pelk_test_code
      GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    pelk_test_program_headers(${A_NAME}_tests)
    pelk_add_test_suites(${A_NAME}_tests)
  endif()

  foreach(f IN LISTS fuzzers)
    _pelk_fuzz_target(${f} ${A_NAME} ${A_TEST_DEPS})
  endforeach()
endfunction()

# One fuzz program from FILE, linked with the given libraries. Under PELK_FUZZ it is
# libFuzzer's (tools/fuzz.sh runs them); in a test build it is a smoke test that replays
# the inputs kept in <stem>_corpus/ beside the file (inputs that once failed it) and then
# a fixed set of seeded random ones.
function(_pelk_fuzz_target file)
  get_filename_component(stem ${file} NAME_WE)
  get_filename_component(dir ${file} DIRECTORY)
  if(PELK_FUZZ)
    add_executable(${stem} ${file})
    target_link_libraries(${stem} PRIVATE ${ARGN})
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    add_dependencies(pelk_fuzzers ${stem})
  elseif(PELK_TESTS)
    add_executable(${stem} ${file})
    target_link_libraries(${stem} PRIVATE pelk_fuzz_main ${ARGN})
    set(corpus ${dir}/${stem}_corpus)
    file(GLOB inputs CONFIGURE_DEPENDS ${corpus}/*)
    if(inputs)
      add_test(NAME ${stem} COMMAND ${stem} ${corpus})
    else()
      add_test(NAME ${stem} COMMAND ${stem})
    endif()
    set_tests_properties(${stem} PROPERTIES LABELS fuzz)
  endif()
endfunction()
