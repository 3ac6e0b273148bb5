// The bootloader client over a port made of bytes in memory: the whole session (capture, queries,
// log dump, purge, an image by XMODEM) with no terminal and no waiting.
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/memory_link.h"
#include "tools/device/module_update.h"
#include "tools/device/xmodem_crc.h"

using tandrel::test::MemoryLink;
namespace device = tandrel::device;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// A module in its bootloader, as far as the client's exchanges go: a line per command, "Ready"
// and "C" for an image, ACK for every block and for the end.
Bytes module_answer(std::span<const std::uint8_t> written) {
    if (written.size() == 133 && written[0] == 0x01) return {0x06};
    const std::string text(written.begin(), written.end());
    if (text == "\x04") return {0x06};
    if (text == "U") return bytes("Unknown command\r\n");
    if (text == "i") return bytes("i\r\n3a00f2c41b\r\n");
    if (text == "g") return bytes("ABCDEFGHIJKLMNOPQRSTUVWXY\r\n");
    if (text == "x")
        return bytes("x\r\n" + std::string(40, 'a') + "\r\n" + std::string(6, 'b') + "\r\n");
    if (text == "!") return bytes("!\r\nlog purged\r\n");
    if (text == "s") return bytes("s\r\nReady\r\nC");
    return {};
}

TEST(ClientOverAByteLink, RunsAWholeSessionInMemory) {
    auto link = std::make_unique<MemoryLink>(module_answer);
    MemoryLink& port = *link;
    device::ModuleUpdateEnvironment env;
    env.load_d2xx = [] { return std::shared_ptr<device::D2xx>(); };
    env.timing.capture_retry = env.timing.command_pause = env.timing.update_retry = {};
    device::ZentrikModuleUpdate client(nullptr, nullptr, nullptr, nullptr, env);
    client.use_link(std::move(link));

    client.capture_bootloader("memory", 115200, {.reset_kit = false});
    EXPECT_EQ(client.get_id(), "3a00f2c41b\r\n");
    EXPECT_EQ(client.get_regcode(), "ABCDEFGHIJKLMNOPQRSTUVWXY\r\n");
    EXPECT_EQ(client.read_log_dump(), std::string(40, 'a'));
    EXPECT_TRUE(client.purge_log());

    // An image of one and a half blocks arrives as two blocks, numbered, padded and checked.
    std::string image(192, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    port.written.clear();
    client._update_stream("s", *std::make_shared<std::istringstream>(image));
    ASSERT_EQ(port.written.size(), 1 + 2 * 133 + 1u);
    EXPECT_EQ(port.written.front(), 's');
    EXPECT_EQ(port.written.back(), 0x04);
    std::string received;
    for (int n = 1; n <= 2; ++n) {
        const std::span<const std::uint8_t> block(port.written.data() + 1 + (n - 1) * 133, 133);
        EXPECT_EQ(block[0], 0x01);
        EXPECT_EQ(block[1], n);
        EXPECT_EQ(block[2], 0xFF - n);
        const std::uint16_t crc = device::calc_crc(block.subspan(3, 128));
        EXPECT_EQ(block[131], crc >> 8);
        EXPECT_EQ(block[132], crc & 0xFF);
        received.append(block.begin() + 3, block.begin() + 131);
    }
    EXPECT_EQ(received.substr(0, image.size()), image);
    EXPECT_EQ(received.substr(image.size()), std::string(64, '\xFF'));
}

// The relay ends with the port, here when the link reports the device gone.
TEST(ClientOverAByteLink, TheRelayEndsWhenTheLinkFails) {
    int chunk = 0;
    auto link = std::make_unique<MemoryLink>(
        nullptr, [&chunk] { return chunk++ < 2 ? bytes("line\r\n") : Bytes{}; }, 3);
    std::string output;
    device::ZentrikModuleUpdate client(
        nullptr, nullptr, nullptr,
        [&output](std::string_view text, std::optional<std::string_view>) { output += text; });
    client.use_link(std::move(link));
    EXPECT_THROW(client.dump_debug_output(), device::SerialError);
    EXPECT_EQ(output, "line\r\nline\r\n");
}

}  // namespace
