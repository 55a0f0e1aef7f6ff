# Writes OUT, a C++ fragment holding the program's version, and touches it
# only when the version changed, so that a build recompiles one file for a
# new commit and nothing otherwise. Run at every build:
#   cmake -DSRC=<source tree> -DOUT=<file> -P version.cmake
# The version is what `git describe --tags --always --dirty` says of the
# source tree, or, in a tree without git (an unpacked source archive), the
# first line of its VERSION file.
set(version "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SRC}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SRC}" describe --tags --always --dirty
                  OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(version "")
  endif()
endif()
if(version STREQUAL "" AND EXISTS "${SRC}/VERSION")
  file(STRINGS "${SRC}/VERSION" lines LIMIT_COUNT 1)
  list(GET lines 0 version)
  string(STRIP "${version}" version)
endif()
if(version STREQUAL "")
  set(version "unknown")
endif()
# Only printable ASCII without quotes or backslashes goes into the program.
string(REGEX REPLACE "[^A-Za-z0-9._+~-]" "_" version "${version}")
set(text "\"${version}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
