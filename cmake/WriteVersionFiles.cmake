# Writes VERSION and VERSION.hash into OUTPUT_DIR, or (with SOURCE_FILE) a C++ source that returns
# the same "<version>-<hash>" text; files are only touched when their text changes.
execute_process(
  COMMAND git -C ${SOURCE_DIR} rev-parse --short HEAD
  OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR hash STREQUAL "")
  set(hash "unknown")
endif()
if(DEFINED SOURCE_FILE)
  file(CONFIGURE OUTPUT ${SOURCE_FILE} CONTENT
"// Generated at build time from the project version and the commit.
#include \"common/version.h\"

std::string_view tandrel::version_text() { return \"${VERSION}-${hash}\"; }
")
else()
  file(CONFIGURE OUTPUT ${OUTPUT_DIR}/VERSION CONTENT "${VERSION}\n")
  file(CONFIGURE OUTPUT ${OUTPUT_DIR}/VERSION.hash CONTENT "${hash}\n")
endif()
