# The libraries that have no Windows package here, used header-only from Debian's own headers.
# Only their folders are exposed (through links in the build tree): the rest of /usr/include is
# glibc's and must stay out of a Windows build.
set(_headers ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${_headers})
foreach(dir fmt spdlog nlohmann CLI asio)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${_headers}/${dir} SYMBOLIC)
endforeach()
# Asio's entry header sits beside its folder.
file(CREATE_LINK /usr/include/asio.hpp ${_headers}/asio.hpp SYMBOLIC)

function(tandrel_header_only target)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_headers}
                                             INTERFACE_INCLUDE_DIRECTORIES ${_headers})
endfunction()

tandrel_header_only(fmt::fmt)
set_property(TARGET fmt::fmt PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
tandrel_header_only(spdlog::spdlog)
# Debian's spdlog is configured for an external {fmt}; without SPDLOG_COMPILED_LIB it is
# header-only.
set_property(TARGET spdlog::spdlog PROPERTY INTERFACE_LINK_LIBRARIES fmt::fmt)
tandrel_header_only(nlohmann_json::nlohmann_json)
tandrel_header_only(CLI11::CLI11)
