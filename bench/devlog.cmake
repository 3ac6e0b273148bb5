# Device-log decode and render throughput, against `log_util -i` and `xxd -p` on the same file.
add_executable(bench_devlog bench_devlog.cpp)
target_link_libraries(bench_devlog PRIVATE tandrel_devlog fmt::fmt)
target_compile_definitions(bench_devlog PRIVATE
  TANDREL_LOG_UTIL="${CMAKE_BINARY_DIR}/tools/log_util/log_util")
