# The line's report (yield, throughput, failures) over a million runs in SQLite.
if(TARGET tandrel_history)
  add_executable(bench_history_report bench_history_report.cpp)
  target_link_libraries(bench_history_report PRIVATE tandrel_history fmt::fmt)
endif()
