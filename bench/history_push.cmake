# Many stations pushing into one real PostgreSQL server at once (started in a temporary folder).
if(TARGET tandrel_history AND TARGET tandrel_test_pg)
  add_executable(bench_history_push bench_history_push.cpp)
  target_link_libraries(bench_history_push PRIVATE tandrel_history tandrel_test_pg fmt::fmt)
endif()
