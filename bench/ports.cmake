# Port enumeration, whole process, against pyserial (hyperfine; Debian's python3-serial).
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/bench_port_listing
  INPUT ${CMAKE_CURRENT_SOURCE_DIR}/port_listing.sh.in
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
