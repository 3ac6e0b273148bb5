# The device worker against simulated modules.
if(TARGET tandrel_serial_worker)
  tandrel_add_test(app_serial_worker_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_worker_test.cpp
    LIBS tandrel_serial_worker tandrel_sim_support tandrel_test_process Qt6::Core)
endif()
