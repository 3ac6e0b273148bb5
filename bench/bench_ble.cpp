// Image data rate of a BLE adapter update through ble_update into adapter_sim --baud 115200, as a
// fraction of the line's stop-and-wait limit: 250 data bytes per full packet, which costs the
// framed packet plus its ACK on the wire at 10 bits per byte. Goal: at least 0.9.
// Usage: bench_ble [IMAGE_BYTES]   (default 131072)
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/process_runner.h"
#include "velqa/velqa_c/packet.h"

using Clock = std::chrono::steady_clock;
using namespace tandrel::test;

namespace {

constexpr unsigned BAUD = 115200;

// Each byte costs ten bit times on the line, so 11520 bytes take exactly one second at this baud
// rate.
double wire_seconds(std::size_t bytes) {
    return static_cast<double>(bytes) * 10.0 / BAUD;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 131072;
    TempDir dir("bench-ble");
    std::string image(size, '\0');
    // The multiplier is odd, so the first term runs through all 256 byte values before repeating;
    // the shifted term changes every 128 bytes and keeps successive 256-byte blocks from being
    // identical over the default size.
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 131) ^ (i >> 7));
    write_file(dir.file("img.bin"), image);

    Process sim(TANDREL_ADAPTER_SIM_PATH,
                {"--no-register", "--exit-with-parent", "--baud", std::to_string(BAUD)});
    // The simulator prints its port name as the first line. Waiting for the newline guarantees
    // that the name is complete before it is cut out below.
    if (!sim.wait_for_stdout("\n", std::chrono::seconds(10))) {
        fmt::print(stderr, "adapter_sim did not start: {}\n", sim.err());
        return 1;
    }
    const std::string port = sim.out().substr(0, sim.out().find('\n'));

    ProcessOptions options;
    options.timeout = std::chrono::minutes(10);
    Process tool(TANDREL_BLE_UPDATE_PATH, {"-p", port, dir.file("img.bin")}, options);
    // The clock starts when this word appears, which keeps process start and the steps before
    // sending out of the data rate.
    if (!tool.wait_for_stdout("Sending", std::chrono::seconds(30))) {
        fmt::print(stderr, "ble_update did not start sending: {}\n", tool.err());
        return 1;
    }
    const auto start = Clock::now();
    if (!tool.wait_for_stdout("Operation complete", std::chrono::minutes(10))) {
        fmt::print(stderr, "ble_update did not finish: {}\n", tool.err());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The time was taken at the completion message, so process exit is not measured. The exit code
    // must still be zero for the figure to count.
    const auto result = tool.wait(std::chrono::seconds(10));
    if (result.exit_code != 0) {
        fmt::print(stderr, "ble_update failed: {}\n", result.err);
        return 1;
    }

    // Both packet sizes come from the real encoder, so the limit follows any change in framing.
    const std::size_t full_packet =
        velqa_c::Packet(1, 250, std::vector<std::uint8_t>(250, 0x55)).encode().size();
    const std::size_t ack = velqa_c::Packet(0, 2, {0xF0, 1}).encode().size();
    // If the two packets took 270 wire bytes together, a round would last 270 * 10 / 115200 = 23.4
    // ms and the limit would be about 10667 B/s.
    const double limit = 250.0 / wire_seconds(full_packet + ack);
    const double rate = static_cast<double>(size) / seconds;
    fmt::print(
        "image {} bytes at {} baud: {:.3f} s from the first image byte to the final answer\n", size,
        BAUD, seconds);
    fmt::print("stop-and-wait limit: 250 data bytes per {}+{} wire bytes = {:.0f} B/s\n",
               full_packet, ack, limit);
    fmt::print("data rate {:.0f} B/s = {:.3f} of the limit (goal >= 0.9)\n", rate, rate / limit);
    return 0;
}
