# Answers of the identity provider (sign-in) and of the release service.
tandrel_add_fuzzer(fuzz_service_answers SOURCES fuzz_service_answers.cpp
  LIBS tandrel_auth tandrel_download)
