# Device access: merged images, device text, port registrations, the bootloader client's replies.
tandrel_add_fuzzer(fuzz_merged_image SOURCES fuzz_merged_image.cpp LIBS tandrel_device)
tandrel_add_fuzzer(fuzz_device_text SOURCES fuzz_device_text.cpp LIBS tandrel_device)
tandrel_add_fuzzer(fuzz_port_registration SOURCES fuzz_port_registration.cpp LIBS tandrel_device)
tandrel_add_fuzzer(fuzz_bootloader SOURCES fuzz_bootloader.cpp LIBS tandrel_device)
