# VELQA: packet frames, the receiver's byte stream, CBOR payloads against the schema.
tandrel_add_fuzzer(fuzz_packet_decode SOURCES fuzz_packet_decode.cpp LIBS velqa_c)
tandrel_add_fuzzer(fuzz_receiver SOURCES fuzz_receiver.cpp LIBS velqa)
tandrel_add_fuzzer(fuzz_cbor_schema SOURCES fuzz_cbor_schema.cpp LIBS velqa)
tandrel_add_fuzzer(fuzz_cbor_agree SOURCES fuzz_cbor_agree.cpp LIBS velqa)
