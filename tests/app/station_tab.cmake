# The Station tab through its widgets, against simulated kits, and its place in the window.
tandrel_add_qtest(app_station_tab_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/station_tab_test.cpp
  LIBS tandrel_app tandrel_station_tab tandrel_test_station_units tandrel_test_process tandrel_test_http
  ENV TANDREL_SYSFS_ROOT=/nonexistent-sysfs)
target_compile_definitions(app_station_tab_test PRIVATE
  TANDREL_MODULE_SIM_PATH="$<TARGET_FILE:module_sim>"
  TANDREL_ADAPTER_SIM_PATH="$<TARGET_FILE:adapter_sim>")
add_dependencies(app_station_tab_test module_sim adapter_sim)
