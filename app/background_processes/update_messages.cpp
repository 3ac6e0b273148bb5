#include "app/background_processes/update_messages.h"

#include <nlohmann/json.hpp>

namespace tandrel::app {

namespace {

// A file name need not be valid UTF-8; such bytes become U+FFFD rather than an exception.
std::string json_string(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string update_begin_message(const std::string& name) {
    return "{\"name\": " + json_string(name) + "}";
}

std::string update_step_begin_message(const std::string& name, std::uint64_t file_size) {
    return "{\"name\": " + json_string(name) + ", \"file_size\": " + std::to_string(file_size) +
           "}";
}

}  // namespace tandrel::app
