# The History tab: model over the history store, the tab widget, CSV export.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(tandrel_history_view STATIC
  ${CMAKE_CURRENT_LIST_DIR}/history_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_csv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/history_tab.cpp)
target_include_directories(tandrel_history_view PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tandrel_history_view PUBLIC tandrel_history Qt6::Widgets)

# The README's picture of the tab (scripts/screenshot-history).
add_executable(history_tab_screenshot ${CMAKE_CURRENT_LIST_DIR}/history_tab_screenshot.cpp)
target_link_libraries(history_tab_screenshot PRIVATE tandrel_history_view)
