# One device's session: which worker is current, and that no worker thread outlives it.
tandrel_add_test(app_device_session_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_session_test.cpp
  LIBS tandrel_device_session tandrel_test_process Qt6::Core)
