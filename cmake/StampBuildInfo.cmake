# Run at build time (cmake -P). Inputs: SOURCE_DIR, OUTPUT, VERSION, COMPILER.
set(ENV{TZ} UTC)
find_package(Git QUIET)
set(REVISION "")
set(VCS_TIME "")
set(MODIFIED "")
if(GIT_FOUND AND EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc1)
  if(rc1 EQUAL 0)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE DIRTY OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(DIRTY STREQUAL "")
      set(MODIFIED "false")
    else()
      set(MODIFIED "true")
    endif()
    # UTC, as the version-control time is recorded.
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --date=format-local:%Y-%m-%dT%H:%M:%SZ --format=%cd
      OUTPUT_VARIABLE VCS_TIME OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
      )
  else()
    set(REVISION "")
  endif()
endif()
string(SUBSTRING "${REVISION}" 0 8 SHORT)
set(CONTENT "// Generated at build time.
#include \"agent/buildinfo_stamp.h\"
namespace agent {
const BuildStamp kBuildStamp = {
  \"${VERSION}\", \"${SHORT}\", \"${COMPILER}\", \"tovek-device-agent/cmd/tovek-device-agent\",
  \"${VERSION}\", \"tovek-wireguard ${VERSION}\", \"${REVISION}\", \"${VCS_TIME}\", \"${MODIFIED}\",
};
}
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} OLD)
else()
  set(OLD "")
endif()
if(NOT OLD STREQUAL CONTENT)
  file(WRITE ${OUTPUT} "${CONTENT}")
endif()
