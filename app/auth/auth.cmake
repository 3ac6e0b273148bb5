# Sign-in to the device-manager account (identity provider + credential store) and its command.
find_package(Qt6Keychain REQUIRED)

add_library(tandrel_auth STATIC
  ${CMAKE_CURRENT_LIST_DIR}/auth_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credential_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identity_provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/release_sign_in.cpp
  ${CMAKE_CURRENT_LIST_DIR}/terminal_prompt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/token_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zentrik_auth.cpp)
target_include_directories(tandrel_auth PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tandrel_auth
  PUBLIC Qt6::Core Qt6::Network tandrel_net nlohmann_json::nlohmann_json
  PRIVATE Qt6Keychain::Qt6Keychain Qt6::DBus)

add_executable(tandrel-auth ${CMAKE_CURRENT_LIST_DIR}/tandrel_auth_main.cpp)
target_link_libraries(tandrel-auth PRIVATE tandrel_auth tandrel_cli tandrel_common)
