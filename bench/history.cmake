# The history store with a million runs: first page, one unit's runs, the command's listing of one
# unit as a whole process, and the insert rate into SQLite.
if(TARGET tandrel_history)
  add_executable(bench_history bench_history.cpp)
  target_link_libraries(bench_history PRIVATE tandrel_history fmt::fmt)
  target_compile_definitions(bench_history PRIVATE
    TANDREL_HISTORY_CLI="$<TARGET_FILE:tandrel-history>")
  add_dependencies(bench_history tandrel-history)
endif()
