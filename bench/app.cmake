# The desktop window: start to first paint, resident memory after start, and the CPU cost of one
# device-discovery pass (the live refresh runs one every 2 s while disconnected).
if(TARGET tandrel_app)
  add_executable(bench_app bench_app.cpp)
  target_link_libraries(bench_app PRIVATE tandrel_app fmt::fmt)
endif()
