# The Device Logs tab of the window against simulated modules.
if(TARGET tandrel_app AND TARGET tandrel_logs_view AND TARGET tandrel_serial_worker)
  tandrel_add_qtest(app_logs_tab_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/logs_tab_test.cpp
    LIBS tandrel_app tandrel_test_window tandrel_sim_support tandrel_test_process Qt6::Widgets)
  add_dependencies(app_logs_tab_tests module_sim)
endif()
