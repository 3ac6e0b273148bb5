# The device worker's BLE adapter update against adapter_sim.
if(TARGET tandrel_serial_worker AND TARGET tandrel_test_adapter_sim)
  tandrel_add_qtest(app_ble_worker_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ble_worker_test.cpp
    LIBS tandrel_serial_worker tandrel_test_adapter_sim Qt6::Core)
endif()
