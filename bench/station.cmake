# The production station: eight units at 115200 baud in parallel against one alone.
if(TARGET tandrel_station)
  add_executable(bench_station bench_station.cpp)
  target_link_libraries(bench_station PRIVATE tandrel_station tandrel_sim_support)
  target_compile_definitions(bench_station PRIVATE QT_NO_KEYWORDS)
  add_dependencies(bench_station module_sim)
endif()
