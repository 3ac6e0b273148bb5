# The device discovery thread of the desktop application.
add_library(tandrel_discovery STATIC
  ${CMAKE_CURRENT_LIST_DIR}/usb_detector_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_detector_worker.h
  ${CMAKE_CURRENT_LIST_DIR}/port_permission.cpp
)
target_include_directories(tandrel_discovery PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tandrel_discovery PUBLIC tandrel_device tandrel_common Qt6::Core)
