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
  foreach(hello bench_hello bench_hello_c)
    add_executable(${hello} ${hello}.cpp)
    # Linked as the updater is.
    if(TANDREL_STANDALONE_LINK_OPTIONS)
      target_link_options(${hello} PRIVATE ${TANDREL_STANDALONE_LINK_OPTIONS})
    endif()
    # Helpers live apart, so `make bench` (every build/bench/bench_*) does not run them on their own.
    set_target_properties(${hello} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/helpers)
  endforeach()
  add_executable(bench_updater_fixed bench_updater_fixed.cpp)
  target_link_libraries(bench_updater_fixed PRIVATE tandrel_sim_support tandrel_test_process
    fmt::fmt)
  target_compile_definitions(bench_updater_fixed PRIVATE
    TANDREL_UPDATER_PATH="$<TARGET_FILE:updater>" TANDREL_HELLO_PATH="$<TARGET_FILE:bench_hello>"
    TANDREL_HELLO_C_PATH="$<TARGET_FILE:bench_hello_c>")
  add_dependencies(bench_updater_fixed updater module_sim bench_hello bench_hello_c)
endif()
# The window's memory over ten loads of the same 16 MiB log.
if(TARGET tandrel_app AND TARGET tandrel_test_process)
  add_executable(bench_log_memory bench_log_memory.cpp)
  target_link_libraries(bench_log_memory PRIVATE tandrel_app tandrel_test_process fmt::fmt)
endif()
# The window's start against a minimal Qt Widgets window built here with the same flags.
if(TARGET tandrel_app AND TARGET tandrel_test_process)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_executable(bench_min_window bench_min_window.cpp)
  target_include_directories(bench_min_window PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_min_window PRIVATE Qt6::Widgets)
  add_executable(bench_window_probe bench_window_probe.cpp)
  target_include_directories(bench_window_probe PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(bench_window_probe PRIVATE tandrel_app)
  set_target_properties(bench_min_window bench_window_probe PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/helpers)
  add_executable(bench_window_start bench_window_start.cpp)
  target_link_libraries(bench_window_start PRIVATE tandrel_test_process fmt::fmt)
  target_compile_definitions(bench_window_start PRIVATE
    TANDREL_WINDOW_PROBE="$<TARGET_FILE:bench_window_probe>"
    TANDREL_MIN_WINDOW="$<TARGET_FILE:bench_min_window>")
  add_dependencies(bench_window_start bench_window_probe bench_min_window)
endif()
