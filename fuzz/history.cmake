# The unit history: imported run lines into the store, the database address against libpq.
find_package(PostgreSQL REQUIRED)
tandrel_add_fuzzer(fuzz_run_json SOURCES fuzz_run_json.cpp LIBS tandrel_history)
tandrel_add_fuzzer(fuzz_database_address SOURCES fuzz_database_address.cpp
  LIBS tandrel_history PostgreSQL::PostgreSQL)
