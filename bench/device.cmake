# XMODEM-CRC programming through the bootloader client into module_sim: paced at 115200 baud
# against the line's limit, and unpaced beside lrzsz's sx.
add_executable(bench_xmodem bench_xmodem.cpp)
target_link_libraries(bench_xmodem PRIVATE tandrel_device tandrel_sim_support fmt::fmt)
