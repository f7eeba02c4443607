# Writes OUT with the project version and the commit the sources are at, and
# rewrites it only when that changes, so a build without a new commit
# compiles nothing again. Outside a git checkout the commit is "unknown".
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc STREQUAL "0" OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit unknown)
endif()
set(text "#pragma once\n#define COLLECTOR_BUILD_VERSION \"${VERSION}\"\n#define COLLECTOR_BUILD_COMMIT \"${commit}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
