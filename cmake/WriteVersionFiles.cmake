# Writes VERSION and VERSION.hash into OUTPUT_DIR; files are only touched when their text changes.
execute_process(
  COMMAND git -C ${SOURCE_DIR} rev-parse --short HEAD
  OUTPUT_VARIABLE hash OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR hash STREQUAL "")
  set(hash "unknown")
endif()
file(CONFIGURE OUTPUT ${OUTPUT_DIR}/VERSION CONTENT "${VERSION}\n")
file(CONFIGURE OUTPUT ${OUTPUT_DIR}/VERSION.hash CONTENT "${hash}\n")
