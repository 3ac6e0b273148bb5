# The station's job file.
tandrel_add_fuzzer(fuzz_job SOURCES fuzz_job.cpp LIBS tandrel_station_job)
