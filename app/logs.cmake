# Device Logs tab pieces that need no window: the log table and its filter, the RSSI scan, chart
# and dialog, the log file rules and the common message boxes. The window links this library.
find_package(Qt6 REQUIRED COMPONENTS Concurrent)

add_library(tandrel_logs_view STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/log_index.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/log_table_model.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/log_table_view.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/log_filter_model.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/log_files.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/message_boxes.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/rssi_scan.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/rssi_chart.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/rssi_view_dialog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/qtuigen/RSSIViewDialog.ui)
set_target_properties(tandrel_logs_view PROPERTIES
  AUTOUIC_SEARCH_PATHS ${CMAKE_CURRENT_SOURCE_DIR}/qtuigen)
target_include_directories(tandrel_logs_view PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tandrel_logs_view PUBLIC
  tandrel_devlog Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Charts Qt6::Concurrent)

# The README's picture of the RSSI view.
add_executable(rssi_view_screenshot EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/rssi_view_screenshot.cpp)
target_link_libraries(rssi_view_screenshot PRIVATE tandrel_logs_view)
