// Prints: packet codec encode/decode rates, the payload rate of a 1 MiB transfer between two
// endpoints over an in-memory link (the asynchronous endpoint on one Asio loop, and the
// synchronous classes driven directly), and the schema validation rate of an update command.
#include <chrono>
#include <cstdio>
#include <random>

#include <QCborArray>
#include <QCborMap>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "velqa/cbor_codec.h"
#include "velqa/receiver.h"
#include "velqa/schema.h"
#include "velqa/velqa_c/packet.h"
#include "velqa_async/async_receiver.h"
#include "velqa_async/async_sender.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr std::size_t TRANSFER_BYTES = 1 << 20;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The same seed gives the same bytes on each run, which keeps results comparable.
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

void bench_codec() {
    const Bytes data = random_bytes(250 * 4096, 1);
    std::vector<Bytes> frames;
    frames.reserve(4096);
    const int rounds = 20;
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        // clear() keeps the vector's capacity, so later rounds do not grow it again. The frames of
        // the last round stay for the decode loop.
        frames.clear();
        for (std::size_t at = 0; at < data.size(); at += 250) {
            frames.push_back(
                velqa_c::Packet(1, 250, Bytes(data.begin() + at, data.begin() + at + 250))
                    .encode());
        }
    }
    const double encode_s = seconds_since(start);
    // Summing the validity flags puts each decode result to use and doubles as a check: 20 rounds
    // of 4096 frames give 81920 when all are valid.
    std::size_t checked = 0;
    start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (const auto& f : frames) checked += velqa_c::Packet::decode(f).is_valid();
    }
    const double decode_s = seconds_since(start);
    const double mb = static_cast<double>(data.size()) * rounds / 1e6;
    fmt::print("codec encode: {:.1f} MB/s of payload (250-byte packets)\n", mb / encode_s);
    fmt::print("codec decode: {:.1f} MB/s of payload ({} valid)\n", mb / decode_s, checked);
}

// Two asynchronous endpoints on one loop; each write is posted to the other side's receiver.
void bench_async_transfer() {
    asio::io_context io;
    // Each sender needs its link before the receivers exist, so the link takes the address of
    // these pointers and reads them only on delivery. Both must be set before the loop runs.
    velqa::AsyncReceiver* to_a = nullptr;
    velqa::AsyncReceiver* to_b = nullptr;
    auto link = [&io](velqa::AsyncReceiver** target) {
        return [&io, target](std::span<const std::uint8_t> d) {
            // The bytes are copied because the span need not outlive this call. Posting also
            // delays feed() until the writer has returned, so the two endpoints never call into
            // each other recursively.
            asio::post(io, [target, bytes = Bytes(d.begin(), d.end())] { (*target)->feed(bytes); });
        };
    };
    velqa::AsyncSender a(io.get_executor(), link(&to_b));
    velqa::AsyncReceiver a_rx(a);
    velqa::AsyncSender b(io.get_executor(), link(&to_a));
    velqa::AsyncReceiver b_rx(b);
    to_a = &a_rx;
    to_b = &b_rx;
    for (auto* r : {&a_rx, &b_rx}) r->set_response_timeout(10);

    const Bytes image = random_bytes(TRANSFER_BYTES, 2);
    // Both coroutines use this without a lock, since they run on the single thread that calls
    // io.run().
    std::size_t received = 0;
    auto receiver_side = [&]() -> asio::awaitable<void> {
        while (received < image.size()) {
            velqa::Payload p = co_await b_rx.get_next_payload();
            if (auto* bin = std::get_if<velqa::PayloadBinary>(&p)) received += bin->data.size();
        }
        co_await b.process();  // the last ACK
    };
    const auto start = Clock::now();
    auto sender_side = [&]() -> asio::awaitable<void> {
        a.payload_size_request();
        co_await a.process();
        // The limit is read only after process() has been awaited for the size request; the
        // dereference needs the peer's answer to be there.
        const std::size_t chunk = *a.remote_max_payload() - 1;
        for (std::size_t at = 0; at < image.size(); at += chunk) {
            // The last chunk is cut to what is left of the image, and each one is processed before
            // the next is queued.
            a.send_binary(std::span(image).subspan(at, std::min(chunk, image.size() - at)));
            co_await a.process();
        }
    };
    // The coroutines reach their captures through the named lambdas, which therefore have to live
    // until io.run() returns. A temporary lambda would leave them dangling.
    auto done_b = asio::co_spawn(io, receiver_side(), asio::use_future);
    auto done_a = asio::co_spawn(io, sender_side(), asio::use_future);
    io.run();
    // get() rethrows an exception that ended a coroutine. It must come after io.run(), as this
    // thread is the one driving the loop and would otherwise block forever.
    done_a.get();
    done_b.get();
    const double s = seconds_since(start);
    // The packet rate is worked out from the payload, not counted: 1048576 / 250 rounds up to 4195
    // packets, with ACKs left out.
    fmt::print(
        "transfer 1 MiB, async endpoint (one loop, posted writes): {:.1f} MB/s of payload, "
        "{:.0f} packets/s\n",
        static_cast<double>(received) / s / 1e6, std::ceil(received / 250.0) / s);
}

// The synchronous classes back to back: every packet handed straight to the peer.
void bench_sync_transfer() {
    velqa::Sender a, b;
    velqa::Receiver a_rx(a), b_rx(b);
    const Bytes image = random_bytes(TRANSFER_BYTES, 3);
    const std::size_t chunk = velqa::DEFAULT_MAX_PAYLOAD - 1;
    std::size_t received = 0;
    const auto start = Clock::now();
    // Moves everything one side has queued to the other and tells whether there was anything.
    // Replies wait in the peer's sender until the pump runs the other way, which passes a null
    // counter.
    auto pump = [](velqa::Sender& from, velqa::Receiver& to, std::size_t* got) {
        bool moved = false;
        while (auto bytes = from.bytes_to_send()) {
            moved = true;
            auto r = to.receive_data(*bytes);
            if (got && r) {
                if (auto* bin = std::get_if<velqa::PayloadBinary>(&*r)) *got += bin->data.size();
            }
        }
        return moved;
    };
    for (std::size_t at = 0; at < image.size(); at += chunk) {
        a.send_binary(std::span(image).subspan(at, std::min(chunk, image.size() - at)));
        // The single | makes both directions run on each pass, where || would skip the second
        // whenever the first moved something. The loop ends once neither side has anything to
        // send, so a chunk's replies are settled before the next chunk.
        while (pump(a, b_rx, &received) | pump(b, a_rx, nullptr)) {
        }
    }
    const double s = seconds_since(start);
    fmt::print("transfer 1 MiB, Sender/Receiver back to back: {:.1f} MB/s of payload\n",
               static_cast<double>(received) / s / 1e6);
}

void bench_schema() {
    const QCborArray header{70000, QByteArray(32, '\x11'), QByteArray("magic")};
    // The header goes in as a byte string holding its own CBOR encoding, not as a nested array.
    // Encoding happens once, outside the timing.
    const auto command = velqa::encode_cbor(
        QCborMap{{QStringLiteral("bu"), 4}, {QStringLiteral("h"), header.toCborValue().toCbor()}});
    velqa::validate_cbor(command);  // compile outside the timing
    const int rounds = 100000;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) velqa::validate_cbor(command);
    fmt::print("schema validation of the update command: {:.0f} per second\n",
               rounds / seconds_since(start));
}

}  // namespace

int main() {
    bench_codec();
    bench_async_transfer();
    bench_sync_transfer();
    bench_schema();
    return 0;
}
