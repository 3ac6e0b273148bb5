# Download worker and release service against local HTTP(S) servers.
if(TARGET tandrel_download)
  add_library(tandrel_test_http STATIC
    ${CMAKE_CURRENT_LIST_DIR}/http/scripted_http_server.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http/python_http_server.cpp)
  target_include_directories(tandrel_test_http PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tandrel_test_http PUBLIC Qt6::Network tandrel_test_process)

  tandrel_add_test(download_worker_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_worker_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/server_settings_test.cpp
    LIBS tandrel_download tandrel_test_http)
endif()

if(TARGET tandrel_update_model)
  tandrel_add_test(update_model_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_model_test.cpp
    LIBS tandrel_update_model tandrel_test_process)
endif()
