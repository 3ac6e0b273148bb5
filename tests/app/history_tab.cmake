# The History tab over a store of its own: paging, filters, details, CSV export, push status.
if(TARGET tandrel_history_view)
  tandrel_add_qtest(history_tab_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/history_tab_test.cpp
    LIBS tandrel_history_view Qt6::Network
    ENV TANDREL_HISTORY_DATABASE=)
endif()
