# VELQA codec throughput and payload rate of a 1 MiB transfer between two in-memory endpoints.
add_executable(bench_velqa bench_velqa.cpp)
target_link_libraries(bench_velqa PRIVATE velqa_async fmt::fmt)
