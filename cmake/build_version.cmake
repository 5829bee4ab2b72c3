# Writes the header with the project version and the git description of the sources
# (`git describe --tags --always --dirty`), run at every build. The file is rewritten only when
# its text changes, so an unchanged tree recompiles nothing.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P build_version.cmake
set(description "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE out RESULT_VARIABLE status
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0 AND out MATCHES "^[A-Za-z0-9._+-]+$")
    set(description "${out}")
  endif()
endif()
set(text "// Generated at build time by cmake/build_version.cmake; do not edit.
#pragma once

namespace norvo::build {

inline constexpr char kVersion[] = \"${VERSION}\";
inline constexpr char kGitDescription[] = \"${description}\";

}  // namespace norvo::build
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
