# Device Logs tab: a 16 MiB log (about a million entries) from bytes to a usable table, then
# scrolling and filtering it. Runs without a display.
if(TARGET tandrel_logs_view)
  add_executable(bench_logs bench_logs.cpp)
  target_link_libraries(bench_logs PRIVATE tandrel_logs_view fmt::fmt)
endif()
