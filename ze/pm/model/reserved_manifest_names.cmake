# Writes OUTPUT: the lower-case names that a global variable of a package.cpp can't take
# without its compile meaning something else, one a line, sorted, each as an initializer
# {"name", B}: B is true for a library function the compiler may call on its own.
# They are every macro of the manifest API headers as a compile sees them (the C and C++
# libraries' included), and every name that the compiler refuses, or reads otherwise, as a
# target variable of a manifest: typedefs, functions, variables and namespaces of the
# global scope and of ze::pm, and the library functions the compiler calls on its own
# (GCC warns of a global that takes such a name: its calls would reach the global). The
# candidates are the words of the preprocessed headers and the names the C, math and C++
# runtimes define; the compiler itself says which it refuses: one probe compile declares
# and uses each name on a line of its own.
#
#   cmake -DCOMPILER=c++ -DCOMPILER_ID=GNU -DSOURCE_DIR=<repo> -DWORK_DIRECTORY=<dir>
#         -DOUTPUT=<file> [-DDEPFILE=<file>] [-DNM=nm] -P reserved_manifest_names.cmake
#
# DEPFILE: where to list every header the preprocessor read, for the build to run this
# again when one changes. NM: the program that lists a library's symbols; without it the
# runtimes' names are no candidates.
cmake_minimum_required(VERSION 3.21)
foreach(required COMPILER SOURCE_DIR WORK_DIRECTORY OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "reserved_manifest_names: ${required} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK_DIRECTORY})
set(api ${WORK_DIRECTORY}/manifest_api.cpp)
set(probe ${WORK_DIRECTORY}/manifest_names_probe.cpp)
# Every API header: a manifest's compile force-includes them all with the precompiled
# API, and the loader includes the records.
file(WRITE ${api} "#include <ze/pm/schema_version.hpp>\n#include <ze/pm/project.hpp>\n"
  "#include <ze/pm/target.hpp>\n#include <ze/pm/toolchain.hpp>\n#include <ze/pm/project_descriptor.hpp>\n")
# The standard of a manifest's compile; a compiler that predates the name knows it as 2b.
set(standard -std=c++23)
execute_process(COMMAND ${COMPILER} ${standard} -fsyntax-only -x c++ -
  INPUT_FILE ${api} RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(NOT status EQUAL 0)
  set(standard -std=c++2b)
endif()
set(flags ${standard} -fPIC -I${SOURCE_DIR} -fdiagnostics-color=never)

set(depend)
if(DEFINED DEPFILE)
  set(depend -MD -MF ${DEPFILE} -MT ${OUTPUT})
endif()
execute_process(COMMAND ${COMPILER} ${flags} ${depend} -E -P ${api}
  OUTPUT_VARIABLE preprocessed RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "reserved_manifest_names: preprocessing the API headers failed:\n${errors}")
endif()
execute_process(COMMAND ${COMPILER} ${flags} -E -dM ${api}
  OUTPUT_VARIABLE definitions RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "reserved_manifest_names: listing the API headers' macros failed:\n${errors}")
endif()

# Only names of the shape a target variable may have at all.
set(shape "^[a-z][a-z0-9_]*$")
string(REGEX MATCHALL "#define [A-Za-z_][A-Za-z0-9_]*" macro_lines "${definitions}")
set(reserved)
foreach(line IN LISTS macro_lines)
  string(SUBSTRING "${line}" 8 -1 name)
  if(name MATCHES "${shape}")
    list(APPEND reserved ${name})
  endif()
endforeach()

string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${preprocessed}")
# The runtimes' names, an old version's too (listed as name@version): a function the
# compiler calls on its own need not be declared by any header.
if(DEFINED NM AND NM)
  foreach(library libc.so.6 libm.so.6 libstdc++.so.6 libgcc_s.so.1)
    execute_process(COMMAND ${COMPILER} -print-file-name=${library}
      OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
      continue()
    endif()
    execute_process(COMMAND ${NM} -D --defined-only ${found}
      OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
      continue()
    endif()
    string(REGEX MATCHALL " [A-Za-z] [a-z][a-z0-9_]*[@\n]" defined "${symbols}")
    foreach(entry IN LISTS defined)
      string(REGEX REPLACE "^ . ([a-z0-9_]+).$" "\\1" name "${entry}")
      list(APPEND words ${name})
    endforeach()
  endforeach()
endif()
list(REMOVE_DUPLICATES words)
list(FILTER words INCLUDE REGEX "${shape}")
if(reserved)
  list(REMOVE_ITEM words ${reserved})
endif()
# The language's keywords are the reader's own to refuse; as declared names they only
# throw a compiler's recovery off the following lines.
list(REMOVE_ITEM words
  alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
  char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
  co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
  extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
  nullptr operator or or_eq private protected public register reinterpret_cast requires return
  short signed sizeof static static_assert static_cast struct switch template this thread_local
  throw true try typedef typeid typename typeof union unsigned using virtual void volatile wchar_t
  while xor xor_eq)

# One line per candidate, after the headers and the using-directive a manifest may have:
# a line the compiler finds an error on names a name a manifest can't take. Every 50th line
# is a sentinel that fails for every compiler: an error on each shows that the compiler
# read every line for itself, and did not skip some to recover from an error.
file(READ ${api} text)
string(APPEND text "using namespace ze::pm;\n")
string(REGEX MATCHALL "\n" header_lines "${text}")
list(LENGTH header_lines line)
set(named_lines)
set(sentinel_lines)
set(number 0)
foreach(name IN LISTS words)
  math(EXPR line "${line} + 1")
  math(EXPR sentinel "${number} % 50")
  if(sentinel EQUAL 0)
    string(APPEND text "auto pelk_name_probe_sentinel_${number} = pelk_name_probe_undeclared_${number};\n")
    list(APPEND sentinel_lines ${line})
    math(EXPR line "${line} + 1")
  endif()
  string(APPEND text "auto ${name} = ::ze::pm::target().create(); "
    "auto pelk_name_probe_${number} = ::ze::pm::project().target_set(${name}).create();\n")
  list(APPEND named_lines "${line}:${name}")
  math(EXPR number "${number} + 1")
endforeach()
math(EXPR line "${line} + 1")
string(APPEND text "auto pelk_name_probe_end = pelk_name_probe_undeclared;\n")
list(APPEND sentinel_lines ${line})
file(WRITE ${probe} "${text}")

set(limits)
if(COMPILER_ID MATCHES "Clang")
  set(limits -ferror-limit=0)
else()
  # GCC only warns of a global named like a function it calls on its own.
  set(limits -fmax-errors=0 -Werror=builtin-declaration-mismatch)
endif()
execute_process(COMMAND ${COMPILER} ${flags} ${limits} -fsyntax-only ${probe}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
string(REGEX MATCHALL "manifest_names_probe\\.cpp:[0-9]+:[0-9]+: (fatal )?error" located "${errors}")
set(lines)
foreach(one IN LISTS located)
  string(REGEX REPLACE "^manifest_names_probe\\.cpp:([0-9]+):.*" "\\1" error_line "${one}")
  list(APPEND lines ${error_line})
endforeach()
list(REMOVE_DUPLICATES lines)
# The lines GCC refuses as a built-in function declared otherwise: a library function that
# compiled code may call on its own.
string(REGEX MATCHALL "manifest_names_probe\\.cpp:[0-9]+:[0-9]+: error: [^\n]*\\[-Werror=builtin-declaration-mismatch\\]"
  builtin_located "${errors}")
set(builtin_lines)
foreach(one IN LISTS builtin_located)
  string(REGEX REPLACE "^manifest_names_probe\\.cpp:([0-9]+):.*" "\\1" error_line "${one}")
  list(APPEND builtin_lines ${error_line})
endforeach()
set(skipped)
foreach(sentinel IN LISTS sentinel_lines)
  if(NOT sentinel IN_LIST lines)
    list(APPEND skipped ${sentinel})
  endif()
endforeach()
if(status EQUAL 0 OR skipped OR located MATCHES "fatal")
  message(FATAL_ERROR "reserved_manifest_names: the probe compile did not read every line for itself "
    "(no error on lines ${skipped}):\n${errors}")
endif()
set(builtins)
foreach(entry IN LISTS named_lines)
  string(REGEX MATCH "^([0-9]+):(.*)$" ignored "${entry}")
  if(CMAKE_MATCH_1 IN_LIST lines)
    list(APPEND reserved ${CMAKE_MATCH_2})
  endif()
  if(CMAKE_MATCH_1 IN_LIST builtin_lines)
    list(APPEND builtins ${CMAKE_MATCH_2})
  endif()
endforeach()
# The API's own builder is such a name for every compile; its absence means the probe
# read the lines wrong.
if(NOT "target" IN_LIST reserved)
  message(FATAL_ERROR "reserved_manifest_names: the probe found no collision with ze::pm::target:\n${errors}")
endif()

list(REMOVE_DUPLICATES reserved)
list(SORT reserved)
set(content "// Generated from the manifest API headers by reserved_manifest_names.cmake.\n")
foreach(name IN LISTS reserved)
  if(name IN_LIST builtins)
    string(APPEND content "{\"${name}\", true},\n")
  else()
    string(APPEND content "{\"${name}\", false},\n")
  endif()
endforeach()
file(WRITE ${OUTPUT}.new "${content}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
