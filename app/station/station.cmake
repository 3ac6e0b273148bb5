# The window's Station tab (the production station's widgets over the station engine).
add_library(tandrel_station_tab STATIC
  ${CMAKE_CURRENT_LIST_DIR}/station_tab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/station_tab.h
)
target_include_directories(tandrel_station_tab PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tandrel_station_tab PUBLIC Qt6::Core Qt6::Gui Qt6::Widgets tandrel_station)
