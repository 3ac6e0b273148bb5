# Time in which nothing happens on the wire: connect and `updater -i` against the bare exchange.
if(TARGET tandrel_app AND TARGET updater AND TARGET tandrel_test_process)
  add_executable(bench_connect bench_connect.cpp)
  target_link_libraries(bench_connect PRIVATE tandrel_app tandrel_sim_support tandrel_test_process
    fmt::fmt)
  target_compile_definitions(bench_connect PRIVATE TANDREL_UPDATER_PATH="$<TARGET_FILE:updater>")
  add_dependencies(bench_connect updater module_sim)
endif()
# `updater -f` against lrzsz's sx into the same module_sim; `updater -k` against a C++ hello.
if(TARGET updater AND TARGET tandrel_test_process)
  add_executable(bench_hello bench_hello.cpp)
  add_executable(bench_updater_fixed bench_updater_fixed.cpp)
  target_link_libraries(bench_updater_fixed PRIVATE tandrel_sim_support tandrel_test_process
    fmt::fmt)
  target_compile_definitions(bench_updater_fixed PRIVATE
    TANDREL_UPDATER_PATH="$<TARGET_FILE:updater>" TANDREL_HELLO_PATH="$<TARGET_FILE:bench_hello>")
  add_dependencies(bench_updater_fixed updater module_sim bench_hello)
endif()
# The window's memory over ten loads of the same 16 MiB log.
if(TARGET tandrel_app AND TARGET tandrel_test_process)
  add_executable(bench_log_memory bench_log_memory.cpp)
  target_link_libraries(bench_log_memory PRIVATE tandrel_app tandrel_test_process fmt::fmt)
endif()
