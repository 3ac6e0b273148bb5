# Idle CPU of the window with the device worker: connected to a simulated module (keep-alive
# running) and disconnected (live device refresh running). Goal: under 1 % of one core.
if(TARGET tandrel_app AND TARGET tandrel_serial_worker)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_executable(bench_worker_idle bench_worker_idle.cpp)
  target_link_libraries(bench_worker_idle PRIVATE tandrel_app tandrel_sim_support
    tandrel_test_process Qt6::Widgets fmt::fmt)
endif()
