# Device Logs tab: the pieces that need no window, and the RSSI view dialog.
if(TARGET tandrel_logs_view)
  tandrel_add_test(logs_view_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/logs_view_test.cpp
    LIBS tandrel_logs_view)
endif()
if(TARGET tandrel_logs_view)
  tandrel_add_qtest(rssi_dialog_qtest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/rssi_dialog_test.cpp
    LIBS tandrel_logs_view)
endif()
if(TARGET tandrel_logs_view)
  tandrel_add_qtest(log_table_view_qtest
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_table_view_test.cpp
    LIBS tandrel_logs_view)
endif()
