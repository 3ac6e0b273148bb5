#pragma once
// adapter_sim's command line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tandrel::sim {

struct AdapterConfig {
    std::uint32_t max_payload = 4097;             // announced in the payload-size answer
    std::optional<std::filesystem::path> store;   // received images go here
    std::optional<std::filesystem::path> events;  // one line per event, for tests
    // Faults. Packet counts run over the image's data packets from 1; byte counts over image bytes.
    std::optional<std::uint64_t> nak_packet;
    std::uint64_t nak_times = 1;  // how often that packet is damaged in a row
    std::optional<std::uint64_t> drop_ack;
    std::optional<std::uint64_t> resync_at;
    std::optional<std::uint64_t> resync_after_payload;
    std::optional<std::uint64_t> unplug_at;
    bool resync_final = false;
    bool no_final_answer = false;
    bool silent = false;
    bool non_cbor_answer = false;
    bool reject_image = false;
    double corrupt_rate = 0;
    std::uint64_t seed = 1;
};

struct AdapterSimOptions {
    std::optional<std::filesystem::path> ports_dir;
    bool no_register = false;
    bool exit_with_parent = false;
    bool also_module = false;
    std::string location = "1-1.4:1.3";
    unsigned baud = 0;  // 0: as fast as the pseudo-terminal
    bool trace = false;
    AdapterConfig adapter;
};

// Returns the options, or the exit status to end with (0 after --help, 2 after a bad option).
struct ParsedAdapterOptions {
    std::optional<AdapterSimOptions> options;
    int exit_code = 0;
};
ParsedAdapterOptions parse_adapter_options(int argc, char** argv);

}  // namespace tandrel::sim
