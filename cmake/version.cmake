# The build's version, run as a script at every build:
#   cmake -DVERSION=<x.y.z> -DSOURCE_DIR=<dir> [-DGIT=<git>] -DOUTPUT=<header> -P version.cmake
# writes OUTPUT, a header that defines HAVREL_VERSION: VERSION alone, or, when SOURCE_DIR is
# a git checkout of its own (it holds .git) and git describes it, VERSION followed by what
# `git describe --tags --always --dirty` says: "0.1.0 (6021f91)", "0.1.0 (v0.1.0-3-g6021f91-dirty)".
# A source tree without .git (a tarball, even one unpacked inside another checkout) or
# without git gives VERSION alone. Characters other than letters, digits and . _ + / - in
# git's answer become "_". The header is rewritten only when its text changes, so a build
# recompiles what includes it only when the version moved.
foreach(required VERSION SOURCE_DIR OUTPUT)
  if(NOT DEFINED ${required} OR "${${required}}" STREQUAL "")
    message(FATAL_ERROR "version.cmake: ${required} is not set")
  endif()
endforeach()

set(text "${VERSION}")
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT}" -C "${SOURCE_DIR}" describe --tags --always --dirty
    RESULT_VARIABLE status
    OUTPUT_VARIABLE described
    ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE
    TIMEOUT 10)
  if(status EQUAL 0 AND NOT described STREQUAL "")
    string(REGEX REPLACE "[^A-Za-z0-9._+/-]" "_" described "${described}")
    set(text "${VERSION} (${described})")
  endif()
endif()

set(content "// Written by cmake/version.cmake at build time.\n#pragma once\n#define HAVREL_VERSION \"${text}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
