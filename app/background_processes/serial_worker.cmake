# The device worker: the thread that owns the connection to one device for the window.
add_library(tandrel_serial_worker STATIC
  ${CMAKE_CURRENT_LIST_DIR}/serial_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_worker_ble.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serial_worker.h
)
target_include_directories(tandrel_serial_worker PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tandrel_serial_worker PUBLIC Qt6::Core tandrel_device tandrel_devlog
  tandrel_common nlohmann_json::nlohmann_json tandrel_ble_update)
