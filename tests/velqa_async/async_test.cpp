// The asynchronous endpoint against scripted peers built from the synchronous classes, and two
// asynchronous endpoints talking to each other. Time-outs are set short; no test waits for the
// default ones.
#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include "velqa/errors.h"
#include "velqa/velqa_c/packet.h"
#include "velqa_async/async_receiver.h"
#include "velqa_async/async_sender.h"

namespace {

using namespace velqa;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    // use_future carries the task's result or exception out of the loop, and get() rethrows the
    // exception in the test. restart() is needed because a context that ran out of work stays
    // stopped, and a second run() would return at once without doing anything.
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

template <typename T>
std::string error_text(asio::io_context& io, asio::awaitable<T> task) {
    // The task's result is dropped; only the text of an exception matters.
    try {
        run(io, std::move(task));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

velqa_c::Packet decode(const Bytes& frame) {
    return velqa_c::Packet::decode(frame);
}

QCborMap update_command() {
    const QCborArray header{4096, QByteArray(32, '\x5a'), QByteArray("magic")};
    return QCborMap{{QStringLiteral("bu"), 4},
                    {QStringLiteral("h"), header.toCborValue().toCbor()}};
}

const QCborMap OK_RESPONSE{{QStringLiteral("s"), QStringLiteral("ok")}};

// The far end of the link made of the synchronous classes: feed it what we wrote, get its
// replies back.
struct SyncPeer {
    // The receiver works on this sender, so the sender is declared first. That link is how ACKs
    // for received packets end up among the bytes that take() returns.
    Sender sender;
    Receiver receiver{sender};
    std::vector<Received> received;
    bool answer_commands = true;

    // One call of receive_data yields at most one item, while the input may hold several frames.
    // The loop therefore calls again with no new data until the buffer is empty.
    Bytes take(std::span<const std::uint8_t> data) {
        auto r = receiver.receive_data(data);
        for (;;) {
            if (r) on_received(*r);
            if (receiver.buffered_bytes() == 0) break;
            const std::size_t before = receiver.buffered_bytes();
            r = receiver.receive_data({});
            // A partial frame gives no item and leaves the buffer as it was. Without this check
            // the loop would spin forever on it; the bytes stay for the next call.
            if (!r && receiver.buffered_bytes() == before) break;
        }
        // Replies are collected only after all input is handled, so the ACK and a response queued
        // by on_received can leave together.
        Bytes out;
        while (auto b = sender.bytes_to_send()) out.insert(out.end(), b->begin(), b->end());
        return out;
    }

    // Kinds of the payloads received, ACKs and NAKs left out.
    std::vector<std::string> payloads() const {
        std::vector<std::string> out;
        for (const auto& r : received) {
            if (std::holds_alternative<PayloadACK>(r) || std::holds_alternative<PayloadNAK>(r))
                continue;
            std::string text = to_string(r);
            // CBOR payloads are reduced to their kind, so tests can compare the list without
            // spelling out the contents.
            out.push_back(std::holds_alternative<PayloadCBOR>(r) ? "PayloadCBOR" : text);
        }
        return out;
    }

    void on_received(const Received& r) {
        received.push_back(r);
        if (answer_commands && std::holds_alternative<PayloadCBOR>(r))
            sender.send_cbor(OK_RESPONSE);
    }
};

// The endpoint under test, with a record of every call of its send function.
struct Endpoint {
    // The send function captures this, so an Endpoint must stay where it was built. writes and
    // on_write are declared before the sender and so outlive it.
    explicit Endpoint(asio::io_context& io_)
        : io(io_),
          sender(io_.get_executor(),
                 [this](std::span<const std::uint8_t> d) {
                     // The span is only a view, so a copy is kept for inspection after the call.
                     writes.emplace_back(d.begin(), d.end());
                     if (on_write) on_write(writes.back());
                 }),
          receiver(sender) {
        // Two milliseconds keep the silent-peer tests short: even 7 times 51 waits add up to about
        // 0.7 seconds. Tests with an answering peer raise the values so that no time-out adds
        // extra writes.
        sender.set_ack_timeout(0.002);
        receiver.set_response_timeout(0.002);
    }

    // Bytes from the peer arrive as a task of their own, as from a reader.
    void deliver_later(Bytes bytes) {
        if (bytes.empty()) return;
        // Posting defers feed() until the running handler has returned, so a reply never arrives
        // inside the write that caused it. The closure owns the bytes.
        asio::post(io, [this, b = std::move(bytes)] { receiver.feed(b); });
    }
    // Every write goes to `peer`, and its replies come back.
    void connect(SyncPeer& peer) {
        // The peer is held by reference and must live for as long as writes can happen.
        on_write = [this, &peer](const Bytes& w) { deliver_later(peer.take(w)); };
    }

    asio::io_context& io;
    std::vector<Bytes> writes;
    std::function<void(const Bytes&)> on_write;
    AsyncSender sender;
    AsyncReceiver receiver;
};

TEST(VelqaAsyncEndpoint, SilentPeerEndsProcessAfter51TimedOutWaits) {
    asio::io_context io;
    Endpoint ep(io);
    ASSERT_TRUE(ep.sender.send_raw_payload(Bytes{0x33, 1}));
    EXPECT_EQ(error_text(io, ep.sender.process()), "Timeout waiting for ACK");
    // That is the first transmission plus 50 repeats, each followed by a wait that runs out.
    ASSERT_EQ(ep.writes.size(), 51u);
    for (const auto& w : ep.writes) EXPECT_EQ(w, ep.writes.front()) << "the same packet each time";
}

TEST(VelqaAsyncEndpoint, SilentPeerEndsCommandAfterSevenAttempts) {
    asio::io_context io;
    Endpoint ep(io);
    EXPECT_EQ(ep.sender.command_attempts(), 7);
    EXPECT_EQ(error_text(io, ep.sender.send_command_wait_response(update_command())),
              "Timeout waiting for ACK");
    // Each of the 7 attempts goes through the full 51 transmissions, 357 writes in all.
    EXPECT_EQ(ep.writes.size(), 7u * 51u);
}

TEST(VelqaAsyncEndpoint, SilentPeerEndsPayloadSizeExchange) {
    asio::io_context io;
    Endpoint ep(io);
    ep.sender.payload_size_request();
    EXPECT_EQ(error_text(io, ep.sender.process()), "Timeout waiting for ACK");
    EXPECT_EQ(ep.writes.size(), 51u);
    // The size request is repeated under the same limit as data, and the last write is still that
    // request.
    EXPECT_EQ(decode(ep.writes.back()).payload[0], PAYLOAD_SIZE_TAG);
}

TEST(VelqaAsyncEndpoint, WritesAreCutIntoMtuPieces) {
    asio::io_context io;
    Endpoint ep(io);
    SyncPeer peer;
    ep.connect(peer);
    EXPECT_THROW(ep.sender.set_mtu(0), ValueError);
    try {
        ep.sender.set_mtu(0);
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "MTU must be at least 1 byte");
    }
    ep.sender.set_mtu(100);
    ep.sender.set_ack_timeout(5);
    ASSERT_TRUE(ep.sender.send_raw_payload(Bytes(250, 0x33)));
    run(io, ep.sender.process());
    ASSERT_EQ(ep.writes.size(), 3u);
    EXPECT_EQ(ep.writes[0].size(), 100u);
    EXPECT_EQ(ep.writes[1].size(), 100u);
    // A packet adds 6 bytes to its payload, so 250 bytes become a frame of 256, cut into 100, 100
    // and 56. The peer reports nothing until the third piece completes the frame.
    EXPECT_EQ(ep.writes[2].size(), 56u);
    EXPECT_EQ(peer.received.size(), 1u);
}

TEST(VelqaAsyncEndpoint, AwaitableSendFunctionIsAwaited) {
    asio::io_context io;
    SyncPeer peer;
    std::vector<std::size_t> sizes;
    // The send function is created before the sender and receiver exist, so it reaches them
    // through pointers that are set before process() runs.
    AsyncSender* self = nullptr;
    AsyncReceiver* receiver = nullptr;
    AsyncSender sender(io.get_executor(),
                       [&](std::span<const std::uint8_t> d) -> asio::awaitable<void> {
                           // Copied before the first suspension, so the data no longer depends on
                           // the span.
                           Bytes copy(d.begin(), d.end());
                           asio::steady_timer t(self->executor(), 1ms);
                           co_await t.async_wait(asio::use_awaitable);  // the write takes a while
                           sizes.push_back(copy.size());
                           // The reply is fed while the write is still in progress, so the ACK may
                           // already be there when the sender starts to wait for it.
                           receiver->feed(peer.take(copy));
                       });
    AsyncReceiver r(sender);
    self = &sender;
    receiver = &r;
    sender.set_ack_timeout(5);
    ASSERT_TRUE(sender.send_raw_payload(Bytes(600, 0x33)));
    run(io, sender.process());
    // 600 bytes travel as 250, 250 and 100, each with 6 bytes added.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 256, 106}));
    EXPECT_EQ(peer.received.size(), 1u);
}

// The ACK of the first transmission comes only after the packet was sent again: it completes
// the packet, and the peer's ACK of the repeat, now stale, is skipped by the next wait.
TEST(VelqaAsyncEndpoint, LateAckIsTakenAndItsDuplicateSkipped) {
    asio::io_context io;
    Endpoint ep(io);
    SyncPeer peer;
    ep.sender.set_ack_timeout(0.02);
    ep.on_write = [&](const Bytes& w) {
        // The peer gets every write, even the one whose reply is dropped, so it sees packet 1
        // twice and must still deliver the payload only once.
        const Bytes reply = peer.take(w);
        if (ep.writes.size() == 1) return;  // first ACK lost in transit...
        if (ep.writes.size() == 2) {        // ...and turns up late, next to the repeat's
            const Bytes late = velqa_c::Packet(0, 2, {ACK_TAG, 1}).encode();
            Bytes both = late;
            both.insert(both.end(), reply.begin(), reply.end());
            ep.deliver_later(both);
            return;
        }
        ep.deliver_later(reply);
    };
    ASSERT_TRUE(ep.sender.send_raw_payload(Bytes(300, 0x33)));
    run(io, ep.sender.process());
    // The writes are packet 1, its repeat, and packet 2 with the last 50 bytes. Had the stale ACK
    // for 1 been taken for packet 2, or the late one ignored, the count or the numbers would
    // differ.
    ASSERT_EQ(ep.writes.size(), 3u) << "no time-out after the late ACK";
    EXPECT_EQ(decode(ep.writes[2]).seq_num, 2);
    EXPECT_EQ(ep.sender.seq_num(), 3);
    ASSERT_EQ(peer.received.size(), 1u);
}

TEST(VelqaAsyncEndpoint, ResyncBeforeCommandDiscardsAndResendsIt) {
    asio::io_context io;
    Endpoint ep(io);
    SyncPeer peer;
    ep.connect(peer);
    ep.sender.set_ack_timeout(5);
    ep.receiver.set_response_timeout(5);
    // The resync is pending when the command is queued, so the command is discarded with it and
    // has to be sent again after ACK 0, with numbering back at 1.
    ep.sender.resync();
    const Payload response = run(io, ep.sender.send_command_wait_response(update_command()));
    EXPECT_EQ(response, Payload(PayloadCBOR{QCborValue(OK_RESPONSE), true}));

    ASSERT_GE(ep.writes.size(), 2u);
    EXPECT_EQ(decode(ep.writes[0]).data_length, 0) << "resynchronisation first";
    const auto command = decode(ep.writes[1]);
    EXPECT_EQ(command.seq_num, 1);
    EXPECT_EQ(command.payload[0], CBOR_TAG);
    for (std::size_t i = 2; i < ep.writes.size(); ++i) {
        EXPECT_EQ(decode(ep.writes[i]).seq_num, 0) << "nothing but the response's ACK follows";
    }
    // The peer saw the resync and exactly one command.
    EXPECT_EQ(peer.payloads(), (std::vector<std::string>{"PayloadResync()", "PayloadCBOR"}));
}

TEST(VelqaAsyncEndpoint, NaksCostCommandAttemptsAndTheCommandIsResent) {
    asio::io_context io;
    Endpoint ep(io);
    SyncPeer peer;
    ep.sender.set_ack_timeout(5);
    ep.receiver.set_response_timeout(5);
    int naks_left = 2;
    ep.on_write = [&](const Bytes& w) {
        // Each write holds one whole packet here, so it can be decoded on its own. Every attempt
        // at the command carries number 1, which tells it apart from the ACK for the response with
        // number 0.
        if (naks_left > 0 && decode(w).seq_num == 1) {
            --naks_left;
            // NAKed writes are kept from the peer, which is why it reports the command only once.
            ep.deliver_later(velqa_c::Packet(0, 2, {NAK_TAG, 1}).encode());
            return;
        }
        ep.deliver_later(peer.take(w));
    };
    // Each NAK ends one attempt. Three attempts with two NAKs leave exactly one that gets through.
    ep.sender.set_command_attempts(3);
    const Payload response = run(io, ep.sender.send_command_wait_response(update_command()));
    EXPECT_TRUE(std::holds_alternative<PayloadCBOR>(response));
    const auto commands = std::count_if(ep.writes.begin(), ep.writes.end(),
                                        [](const Bytes& w) { return decode(w).seq_num == 1; });
    EXPECT_EQ(commands, 3) << "sent, NAKed twice, sent again each time";
    EXPECT_EQ(peer.payloads(), std::vector<std::string>{"PayloadCBOR"});

    // With one attempt fewer than the NAKs, the NAKError reaches the caller.
    asio::io_context io2;
    Endpoint ep2(io2);
    ep2.on_write = [&](const Bytes&) {
        ep2.deliver_later(velqa_c::Packet(0, 2, {NAK_TAG, 1}).encode());
    };
    ep2.sender.set_ack_timeout(5);
    ep2.sender.set_command_attempts(2);
    EXPECT_EQ(error_text(io2, ep2.sender.send_command_wait_response(update_command())),
              "NAK received waiting for ACK");
    // Both attempts meet a NAK, so no third write follows.
    EXPECT_EQ(ep2.writes.size(), 2u);
}

TEST(VelqaAsyncEndpoint, InvalidCommandIsRefusedBeforeAnythingIsSent) {
    asio::io_context io;
    Endpoint ep(io);
    // An awaitable does nothing until it is run, so the validation error appears only through
    // run().
    EXPECT_THROW(run(io, ep.sender.send_command_wait_response(QCborValue(5))), ValidationError);
    EXPECT_TRUE(ep.writes.empty());
}

TEST(VelqaAsyncEndpoint, PeerResyncDuringTransferIsReportedNotSwallowed) {
    asio::io_context io;
    Endpoint ep(io);
    SyncPeer peer;
    ep.sender.set_ack_timeout(5);
    ep.on_write = [&](const Bytes& w) {
        // 600 bytes need three packets. The second is answered with a resync instead of an ACK, so
        // the third is never sent and process() has to report the loss.
        if (decode(w).seq_num == 2) {  // the peer gives up on the link mid-payload
            ep.deliver_later(velqa_c::Packet(0, 0, {}).encode());
            return;
        }
        ep.deliver_later(peer.take(w));
    };
    ASSERT_TRUE(ep.sender.send_raw_payload(Bytes(600, 0x33)));
    EXPECT_EQ(error_text(io, ep.sender.process()), "Resync occurred");
    EXPECT_EQ(ep.sender.seq_num(), 1);

    // A payload queued but not yet sent is discarded as well; the next process() says so once.
    ASSERT_TRUE(ep.sender.send_raw_payload(Bytes{0x33}));
    // This resync arrives while no process() is running. The receiver takes it in at once, and the
    // error is kept for the next process() and then cleared, so the call after that succeeds.
    ep.receiver.feed(velqa_c::Packet(0, 0, {}).encode());
    EXPECT_EQ(error_text(io, ep.sender.process()), "Resync occurred");
    EXPECT_EQ(error_text(io, ep.sender.process()), "no error") << "only the ACK 0 was due";
}

TEST(VelqaAsyncEndpoint, GetNextPayloadWaitsWhileBytesKeepComing) {
    asio::io_context io;
    Endpoint ep(io);
    // The 50 ms gaps are far below this time-out, and each arriving byte starts the wait afresh. A
    // single limit for the whole payload would run out long before the frame is complete.
    ep.receiver.set_response_timeout(0.5);
    const Bytes frame = velqa_c::Packet(1, 30, Bytes(30, 0x77)).encode();
    // One byte every 50 ms: 1.6 s in all, more than three response time-outs.
    auto dribble = [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        for (std::uint8_t b : frame) {
            timer.expires_after(50ms);
            co_await timer.async_wait(asio::use_awaitable);
            ep.receiver.feed(Bytes{b});
        }
    };
    // The dribbling task only starts once run() drives the loop, next to the receiving one. The
    // lambda is a named local because its coroutine uses the captures for as long as it runs.
    asio::co_spawn(io, dribble(), asio::detached);
    const Payload p = run(io, ep.receiver.get_next_payload());
    EXPECT_EQ(p, Payload(PayloadRawData{Bytes(30, 0x77)}));
    // Dozens of single-byte feeds must not pile up wake-ups in the queue.
    EXPECT_LE(ep.receiver.queued_items(), 1u);

    ep.receiver.set_response_timeout(0.01);
    EXPECT_EQ(error_text(io, ep.receiver.get_next_payload()), "Timeout waiting for payload");
    // The single write covers both calls: the second one had nothing to acknowledge and only timed
    // out.
    EXPECT_EQ(ep.writes.size(), 1u) << "the prepared ACK went out with get_next_payload's process";
}

TEST(VelqaAsyncEndpoint, FramesArrivingTogetherAreAllHandled) {
    asio::io_context io;
    Endpoint ep(io);
    ep.receiver.set_response_timeout(5);
    Bytes both = velqa_c::Packet(1, 2, {0x33, 1}).encode();
    const Bytes second = velqa_c::Packet(2, 2, {0x33, 2}).encode();
    both.insert(both.end(), second.begin(), second.end());
    // Both frames arrive in one feed before the loop runs, and nothing is fed between the two
    // calls below. The second payload must therefore be kept, or its call would time out.
    ep.receiver.feed(both);
    EXPECT_EQ(run(io, ep.receiver.get_next_payload()), Payload(PayloadRawData{{0x33, 1}}));
    EXPECT_EQ(run(io, ep.receiver.get_next_payload()), Payload(PayloadRawData{{0x33, 2}}));
}

TEST(VelqaAsyncEndpoint, CancellationEndsAWaitAtOnce) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    Endpoint ep(io);
    ep.sender.set_ack_timeout(60);
    ep.receiver.set_response_timeout(60);
    ASSERT_TRUE(ep.sender.send_raw_payload(Bytes{0x33}));
    auto stop_after = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
        asio::steady_timer t(io, d);
        co_await t.async_wait(asio::use_awaitable);
    };
    const auto start = std::chrono::steady_clock::now();
    // The lambda is a temporary, but it lives until the end of the full expression. That covers
    // the whole of run(), so the coroutine's captures stay valid.
    const bool first = run(io, [&]() -> asio::awaitable<bool> {
        // The || operator runs both tasks and cancels the one that loses. Both return void here,
        // so only the index tells which finished; index 1 is the timer.
        auto r = co_await (ep.sender.process() || stop_after(20ms));
        co_return r.index() == 1;
    }());
    const bool second = run(io, [&]() -> asio::awaitable<bool> {
        auto r = co_await (ep.receiver.get_next_payload() || stop_after(20ms));
        // Here the other side yields a Payload, so std::monostate can only come from the timer.
        co_return std::holds_alternative<std::monostate>(r);
    }());
    EXPECT_TRUE(first) << "the stop timer won";
    EXPECT_TRUE(second) << "the stop timer won";
    // The bound is half of the 60-second time-outs, so a wait that ignored cancellation would
    // exceed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(VelqaAsyncEndpoint, DestroyingTheLoopMidWaitEndsCleanly) {
    auto io = std::make_unique<asio::io_context>();
    {
        // The inner scope destroys the endpoint before the context it refers to, while process()
        // is still suspended.
        Endpoint ep(*io);
        ep.sender.set_ack_timeout(60);
        ASSERT_TRUE(ep.sender.send_raw_payload(Bytes{0x33}));
        bool finished = false;
        asio::co_spawn(*io, ep.sender.process(), [&](std::exception_ptr) { finished = true; });
        // Long enough to send the packet and start waiting for its ACK, but far short of the
        // 60-second time-out.
        io->run_for(20ms);
        EXPECT_FALSE(finished);
        EXPECT_EQ(ep.writes.size(), 1u);
        io->stop();
    }
    io.reset();  // suspended frames are destroyed without being resumed
}

}  // namespace
