# The Update tab of the window against module_sim and a local HTTP server.
if(TARGET tandrel_app AND TARGET tandrel_serial_worker AND TARGET tandrel_download
   AND TARGET tandrel_test_adapter_sim)
  tandrel_add_test(update_tab_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_tab_test.cpp
    LIBS tandrel_app tandrel_test_window tandrel_test_http tandrel_test_adapter_sim tandrel_sim_support
         tandrel_test_process Qt6::Widgets
    ENV QT_QPA_PLATFORM=offscreen)
  add_dependencies(update_tab_tests module_sim)
endif()
