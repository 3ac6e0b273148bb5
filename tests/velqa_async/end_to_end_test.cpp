// Two asynchronous endpoints on one loop: the tool's side of a firmware update and a fake
// adapter built from the same classes, joined by a link that delivers bytes in odd pieces.
#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "common/qt_hash.h"
#include "velqa/cbor_codec.h"
#include "velqa_async/async_receiver.h"
#include "velqa_async/async_sender.h"

namespace {

using namespace velqa;
using Bytes = std::vector<std::uint8_t>;

// Delivers written bytes to `*target` as separate tasks, in pieces of 1 to 97 bytes.
auto link_to(asio::io_context& io, AsyncReceiver** target) {
    // The mutable capture keeps `piece` between writes, so packet boundaries fall at shifting
    // places: a first write of 10 bytes goes out as 1, 2, 3 and 4, and the next write starts with
    // a piece of 5. After 97 the size wraps to 1.
    return [&io, target, piece = std::size_t{0}](std::span<const std::uint8_t> data) mutable {
        for (std::size_t at = 0; at < data.size();) {
            piece = piece % 97 + 1;
            const std::size_t n = std::min(piece, data.size() - at);
            // The bytes are copied because the span may be gone when the task runs. `*target` is
            // read inside the task, not here, since the receiver is created after the link.
            asio::post(io, [target, bytes = Bytes(data.begin() + at, data.begin() + at + n)] {
                (*target)->feed(bytes);
            });
            at += n;
        }
    };
}

// Plays the device: takes one command, collects the announced number of bytes and answers with the
// outcome. It holds references, so the sender, the receiver and the struct itself must outlive
// run().
struct FakeAdapter {
    AsyncSender& sender;
    AsyncReceiver& receiver;
    Bytes image;
    std::vector<Payload> seen;

    asio::awaitable<void> run() {
        // Wait for the update command; a resynchronisation may come first.
        QCborMap command;
        for (;;) {
            Payload p = co_await receiver.get_next_payload();
            seen.push_back(p);
            if (auto* cbor = std::get_if<PayloadCBOR>(&p)) {
                command = cbor->decoded.toMap();
                break;
            }
        }
        // "h" is a byte string that itself holds encoded CBOR, hence the second decoding. Its
        // first two items are the image size and the SHA-256 digest.
        const QCborArray header =
            QCborValue::fromCbor(command.value(QStringLiteral("h")).toByteArray()).toArray();
        const auto size = static_cast<std::size_t>(header.at(0).toInteger());
        const QByteArray digest = header.at(1).toByteArray();
        sender.send_cbor(QCborMap{{QStringLiteral("s"), QStringLiteral("ok")}});
        co_await sender.process();

        // The announced size alone ends the loop. Payloads of other kinds are read and dropped.
        while (image.size() < size) {
            Payload p = co_await receiver.get_next_payload();
            if (auto* binary = std::get_if<PayloadBinary>(&p)) {
                image.insert(image.end(), binary->data.begin(), binary->data.end());
            }
        }
        const bool good = tandrel::sha256(image) == digest;
        sender.send_cbor(
            QCborMap{{QStringLiteral("s"), good ? QStringLiteral("ok") : QStringLiteral("error")},
                     {QStringLiteral("n"), static_cast<qint64>(image.size())}});
        co_await sender.process();
    }
};

TEST(VelqaAsyncEndToEnd, FirmwareUpdateBetweenTwoEndpoints) {
    asio::io_context io;
    AsyncReceiver* to_tool = nullptr;
    AsyncReceiver* to_adapter = nullptr;
    // Each sender needs its link before the receiving side exists, so the links get the address of
    // a pointer that is still null. Both pointers are filled in before io.run(), which is when the
    // first delivery can happen.
    AsyncSender tool(io.get_executor(), link_to(io, &to_adapter));
    AsyncReceiver tool_rx(tool);
    AsyncSender adapter(io.get_executor(), link_to(io, &to_tool));
    AsyncReceiver adapter_rx(adapter);
    to_tool = &tool_rx;
    to_adapter = &adapter_rx;
    for (AsyncSender* s : {&tool, &adapter}) s->set_ack_timeout(5);
    for (AsyncReceiver* r : {&tool_rx, &adapter_rx}) r->set_response_timeout(5);
    // One more than 4096, because the tool sends pieces of one byte less than the reported
    // maximum.
    adapter.set_max_payload(4097);

    Bytes image(3 * 4096 + 1000);
    // i * 13 alone would repeat every 256 bytes; adding i / 256 makes the blocks differ (byte 0 is
    // 0, byte 256 is 1), so lost or swapped chunks show up in the comparison.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 13 + i / 256);

    FakeAdapter fake{adapter, adapter_rx, {}, {}};
    auto adapter_done = asio::co_spawn(io, fake.run(), asio::use_future);

    std::vector<Payload> responses;
    std::vector<std::size_t> chunks;
    // Named, so the closure outlives the coroutine that refers to its captures.
    auto tool_side = [&]() -> asio::awaitable<void> {
        tool.payload_size_request();
        co_await tool.process();
        const std::uint32_t max = tool.remote_max_payload().value();
        // The fake sees this as its first payload, ahead of the command, which the check on
        // `seen.front()` relies on.
        tool.resync();
        const QCborArray header{static_cast<qint64>(image.size()), tandrel::sha256(image),
                                QByteArray("magic")};
        const QCborMap command{{QStringLiteral("bu"), 4},
                               {QStringLiteral("h"), header.toCborValue().toCbor()}};
        responses.push_back(co_await tool.send_command_wait_response(command));
        for (std::size_t at = 0; at < image.size();) {
            // With a maximum of 4097, the 13288 bytes split into three pieces of 4096 and a last
            // one of 1000.
            const std::size_t n = std::min<std::size_t>(max - 1, image.size() - at);
            tool.send_binary(std::span(image).subspan(at, n));
            co_await tool.process();
            chunks.push_back(n);
            at += n;
        }
        responses.push_back(co_await tool_rx.get_next_payload());
        // The final answer's ACK goes out with the next process(); the adapter waits for it.
        co_await tool.process();
    };
    auto tool_done = asio::co_spawn(io, tool_side(), asio::use_future);
    io.run();
    // An exception from either coroutine is stored in its future and comes out here, failing the
    // test.
    tool_done.get();
    adapter_done.get();

    EXPECT_EQ(tool.remote_max_payload(), 4097u);
    // The tool's limit was left at its default, and the fake does not ask for it.
    EXPECT_EQ(adapter.remote_max_payload(), DEFAULT_MAX_PAYLOAD);
    EXPECT_EQ(chunks, (std::vector<std::size_t>{4096, 4096, 4096, 1000}));
    EXPECT_EQ(fake.image, image);
    ASSERT_FALSE(fake.seen.empty());
    EXPECT_EQ(fake.seen.front(), Payload(PayloadResync{}));
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0],
              Payload(PayloadCBOR{QCborMap{{QStringLiteral("s"), QStringLiteral("ok")}}, true}));
    EXPECT_EQ(responses[1], Payload(PayloadCBOR{
                                QCborMap{{QStringLiteral("s"), QStringLiteral("ok")},
                                         {QStringLiteral("n"), static_cast<qint64>(image.size())}},
                                true}));
}

}  // namespace
