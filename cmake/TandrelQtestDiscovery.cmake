# Run by ctest when it reads the tests (see tandrel_add_qtest): lists the test functions of a
# QtTest program and adds one CTest test for each. The list is made again only when the program
# is newer than it, so ctest run by another user only reads it.
if(NOT EXISTS "${TANDREL_QTEST_EXECUTABLE}")
  add_test("${TANDREL_QTEST_NAME}_NOT_BUILT" "${TANDREL_QTEST_NAME}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${TANDREL_QTEST_LIST}" OR "${TANDREL_QTEST_EXECUTABLE}" IS_NEWER_THAN "${TANDREL_QTEST_LIST}")
  execute_process(
    COMMAND "${TANDREL_QTEST_CMAKE}" -E env QT_QPA_PLATFORM=offscreen
            "${TANDREL_QTEST_WRAPPER}" "${TANDREL_QTEST_EXECUTABLE}" -functions
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result
    TIMEOUT 60)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Listing the test functions of ${TANDREL_QTEST_EXECUTABLE} failed "
                        "(${result}):\n${output}${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${output}")
  set(content "")
  set(count 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)\\(\\)$")
      set(function "${CMAKE_MATCH_1}")
      string(APPEND content
        "add_test([==[${TANDREL_QTEST_NAME}.${function}]==] [==[${TANDREL_QTEST_WRAPPER}]==] "
        "[==[${TANDREL_QTEST_EXECUTABLE}]==] [==[${function}]==])\n"
        "set_tests_properties([==[${TANDREL_QTEST_NAME}.${function}]==] PROPERTIES "
        "ENVIRONMENT [==[${TANDREL_QTEST_ENVIRONMENT}]==] TIMEOUT 600)\n")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "${TANDREL_QTEST_EXECUTABLE} -functions listed no test functions:\n${output}")
  endif()
  file(WRITE "${TANDREL_QTEST_LIST}" "${content}")
endif()
include("${TANDREL_QTEST_LIST}")
