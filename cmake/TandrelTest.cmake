# tandrel_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [ENV VAR=VALUE ...])
# One GoogleTest executable; every test case becomes its own CTest test so `ctest -j` spreads them.
find_package(GTest REQUIRED)
include(GoogleTest)

function(tandrel_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TANDREL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TANDREL_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${T_ENV}" TIMEOUT 300)
endfunction()

# tandrel_add_qtest(NAME SOURCES a.cpp LIBS lib1 [ENV VAR=VALUE ...])
# One QtTest executable, one CTest test, run without a display and with a private HOME so
# settings and D-Bus state never leak between tests or into the user's files.
function(tandrel_add_qtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test)
  target_compile_definitions(${name} PRIVATE
    TANDREL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TANDREL_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${T_ENV}
    ${CMAKE_SOURCE_DIR}/cmake/with-temp-home $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
