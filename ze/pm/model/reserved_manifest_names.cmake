# Writes OUTPUT: the lower-case names that a global variable of a package.cpp can't take
# without its compile meaning something else, as C++ string literals, one a line, sorted.
# They are every macro of the manifest API headers as a compile sees them (the C and C++
# libraries' included), and every name of their preprocessed text that the compiler
# refuses, or reads otherwise, as a target variable of a manifest: typedefs, functions,
# variables and namespaces of the global scope and of ze::pm. The compiler itself says
# which: one probe compile declares and uses each name on a line of its own.
#
#   cmake -DCOMPILER=c++ -DCOMPILER_ID=GNU -DSOURCE_DIR=<repo> -DWORK_DIRECTORY=<dir>
#         -DOUTPUT=<file> [-DDEPFILE=<file>] -P reserved_manifest_names.cmake
#
# DEPFILE: where to list every header the preprocessor read, for the build to run this
# again when one changes.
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
set(flags -std=c++23 -fPIC -I${SOURCE_DIR} -fdiagnostics-color=never)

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
list(REMOVE_DUPLICATES words)
list(FILTER words INCLUDE REGEX "${shape}")
list(REMOVE_ITEM words ${reserved})

# One line per candidate, after the headers and the using-directive a manifest may have:
# a line the compiler finds an error on names a name a manifest can't take.
file(READ ${api} text)
string(APPEND text "using namespace ze::pm;\n")
string(REGEX MATCHALL "\n" header_lines "${text}")
list(LENGTH header_lines first_line)
math(EXPR first_line "${first_line} + 1")
set(number 0)
foreach(name IN LISTS words)
  string(APPEND text "auto ${name} = ::ze::pm::target().create(); "
    "auto pelk_name_probe_${number} = ::ze::pm::project().target_set(${name}).create();\n")
  math(EXPR number "${number} + 1")
endforeach()
# An error on the last line shows that the compiler went through the whole text.
string(APPEND text "int pelk_name_probe_end = pelk_name_probe_undeclared;\n")
math(EXPR last_line "${first_line} + ${number}")
file(WRITE ${probe} "${text}")

set(limits)
if(COMPILER_ID MATCHES "Clang")
  set(limits -ferror-limit=0)
else()
  set(limits -fmax-errors=0)
endif()
execute_process(COMMAND ${COMPILER} ${flags} ${limits} -fsyntax-only ${probe}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
string(REGEX MATCHALL "manifest_names_probe\\.cpp:[0-9]+:[0-9]+: (fatal )?error" located "${errors}")
set(lines)
foreach(one IN LISTS located)
  string(REGEX REPLACE "^manifest_names_probe\\.cpp:([0-9]+):.*" "\\1" line "${one}")
  list(APPEND lines ${line})
endforeach()
list(REMOVE_DUPLICATES lines)
if(status EQUAL 0 OR NOT last_line IN_LIST lines OR located MATCHES "fatal")
  message(FATAL_ERROR "reserved_manifest_names: the probe compile did not go through every name:\n${errors}")
endif()
foreach(line IN LISTS lines)
  math(EXPR index "${line} - ${first_line}")
  if(index GREATER_EQUAL 0 AND index LESS number)
    list(GET words ${index} name)
    list(APPEND reserved ${name})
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
  string(APPEND content "\"${name}\",\n")
endforeach()
file(WRITE ${OUTPUT}.new "${content}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
