# BLE adapter update: image data rate through ble_update into adapter_sim paced at 115200 baud,
# against the stop-and-wait limit of the line.
if(TARGET tandrel_test_process AND TARGET ble_update)
  add_executable(bench_ble bench_ble.cpp)
  target_link_libraries(bench_ble PRIVATE tandrel_test_process velqa fmt::fmt)
  target_compile_definitions(bench_ble PRIVATE
    TANDREL_ADAPTER_SIM_PATH="$<TARGET_FILE:adapter_sim>"
    TANDREL_BLE_UPDATE_PATH="$<TARGET_FILE:ble_update>")
  add_dependencies(bench_ble adapter_sim ble_update)
endif()
