# Background downloads: the download worker, the release service calls, server address settings.
add_library(tandrel_download STATIC
  ${CMAKE_CURRENT_LIST_DIR}/http_get.cpp
  ${CMAKE_CURRENT_LIST_DIR}/part_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/release.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_downloader_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_downloader_worker.h
)
target_include_directories(tandrel_download PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tandrel_download PUBLIC Qt6::Core Qt6::Network tandrel_net tandrel_common)

# What the Update tab can say without widgets: progress message matching and the unit record.
add_library(tandrel_update_model STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../update_progress.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../unit_record.cpp
)
target_include_directories(tandrel_update_model PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tandrel_update_model PUBLIC Qt6::Core tandrel_device tandrel_history
  nlohmann_json::nlohmann_json)
