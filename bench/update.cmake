# The window's Update tab against the command-line updater, 1 MiB into module_sim at 115200 baud.
if(TARGET tandrel_app AND TARGET tandrel_serial_worker AND TARGET updater AND TARGET tandrel_test_process)
  add_executable(bench_update bench_update.cpp)
  target_link_libraries(bench_update PRIVATE tandrel_app tandrel_sim_support tandrel_test_process)
  target_compile_definitions(bench_update PRIVATE
    TANDREL_UPDATER_PATH="$<TARGET_FILE:updater>")
  add_dependencies(bench_update updater module_sim)
endif()
