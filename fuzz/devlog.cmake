# Device-log decoder, text rendering and hex text on arbitrary bytes.
tandrel_add_fuzzer(fuzz_devlog SOURCES fuzz_devlog.cpp LIBS tandrel_devlog)
