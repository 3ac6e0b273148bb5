# module_sim's line: a 1 MiB XMODEM-CRC transfer by lrzsz's sx, paced at 115200 baud (must match
# the physical limit) and unpaced (must be far faster, so the simulator is never the bottleneck).
add_executable(bench_module_sim bench_module_sim.cpp)
target_link_libraries(bench_module_sim PRIVATE tandrel_sim_support fmt::fmt)
