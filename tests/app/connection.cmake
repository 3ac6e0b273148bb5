# The connection panel of the window against simulated modules.
if(TARGET tandrel_app AND TARGET tandrel_serial_worker)
  tandrel_add_qtest(app_connection_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/connection_test.cpp
    LIBS tandrel_app tandrel_test_window tandrel_sim_support tandrel_test_process Qt6::Widgets)
endif()
