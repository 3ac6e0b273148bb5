# Time in which nothing happens on the wire: connect and `updater -i` against the bare exchange.
if(TARGET tandrel_app AND TARGET updater AND TARGET tandrel_test_process)
  add_executable(bench_connect bench_connect.cpp)
  target_link_libraries(bench_connect PRIVATE tandrel_app tandrel_sim_support tandrel_test_process
    fmt::fmt)
  target_compile_definitions(bench_connect PRIVATE TANDREL_UPDATER_PATH="$<TARGET_FILE:updater>")
  add_dependencies(bench_connect updater module_sim)
endif()
