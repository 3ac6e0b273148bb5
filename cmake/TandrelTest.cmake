# Test helpers. Every test that runs the application's code runs inside cmake/with-private-env: a
# private HOME, every XDG folder and TMPDIR of its own (TANDREL_TEST_ENV is that command, for
# tests added by hand).
find_package(GTest REQUIRED)
include(GoogleTest)

set(TANDREL_TEST_ENV ${CMAKE_CURRENT_LIST_DIR}/with-private-env)
set(TANDREL_QTEST_DISCOVERY ${CMAKE_CURRENT_LIST_DIR}/TandrelQtestDiscovery.cmake)

# tandrel_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [ENV VAR=VALUE ...] [KEYRING])
# One GoogleTest executable; every test case becomes its own CTest test so `ctest -j` spreads them.
# KEYRING: each case (and the listing of the cases) also gets a real, unlocked Secret Service.
function(tandrel_add_test name)
  cmake_parse_arguments(T "KEYRING" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TANDREL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TANDREL_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set(wrapper ${TANDREL_TEST_ENV})
  if(T_KEYRING)
    list(APPEND wrapper --keyring)
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${wrapper}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${T_ENV}" TIMEOUT 300)
endfunction()

# tandrel_add_qtest(NAME SOURCES a.cpp LIBS lib1 [ENV VAR=VALUE ...])
# One QtTest executable, run without a display. Each test function is its own CTest test
# (NAME.function, listed with -functions when ctest reads the tests), so one slow function does
# not hold up the others under `ctest -j`.
function(tandrel_add_qtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} Qt6::Test)
  target_compile_definitions(${name} PRIVATE
    TANDREL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TANDREL_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  set(environment QT_QPA_PLATFORM=offscreen ${T_ENV})
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(TANDREL_QTEST_CMAKE [==[${CMAKE_COMMAND}]==])
set(TANDREL_QTEST_NAME [==[${name}]==])
set(TANDREL_QTEST_EXECUTABLE [==[$<TARGET_FILE:${name}>]==])
set(TANDREL_QTEST_WRAPPER [==[${TANDREL_TEST_ENV}]==])
set(TANDREL_QTEST_ENVIRONMENT [==[${environment}]==])
set(TANDREL_QTEST_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake]==])
include([==[${TANDREL_QTEST_DISCOVERY}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
