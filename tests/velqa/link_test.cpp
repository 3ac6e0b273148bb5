// Two endpoints of the synchronous classes joined by an in-memory link that can lose, damage
// and chop frames; a small driver plays the part of the timers.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "test_support.h"
#include "velqa/receiver.h"

namespace {

using namespace velqa;
using namespace velqa_test;

struct Endpoint {
    Sender sender;
    Receiver receiver{sender};
    std::vector<Received> received;
};

// Decides the fate of the n-th frame on a link: deliver, drop or damage.
enum class Fate { DELIVER, DROP, DAMAGE };

class Link {
  public:
    Link(std::function<Fate(int)> fate, std::size_t chunk)
        : _fate(std::move(fate)), _chunk(chunk) {}

    // Moves everything both endpoints have to send; true when anything moved.
    bool pump(Endpoint& a, Endpoint& b) {
        bool moved = false;
        moved |= carry(a, b);
        moved |= carry(b, a);
        return moved;
    }

    // One round: move bytes, or, when the link is quiet, time out every waiting sender.
    // False when both endpoints are idle.
    bool step(Endpoint& a, Endpoint& b) {
        if (pump(a, b)) return true;
        bool waiting = false;
        for (Endpoint* e : {&a, &b}) {
            if (e->sender.is_waiting_for_ack()) {
                e->sender.handle_timeout();
                waiting = true;
            }
        }
        return waiting;
    }

    void run(Endpoint& a, Endpoint& b, int max_rounds = 100000) {
        for (int round = 0; round < max_rounds; ++round) {
            if (!step(a, b)) return;
        }
        FAIL() << "link did not settle";
    }

  private:
    bool carry(Endpoint& from, Endpoint& to) {
        bool moved = false;
        while (auto bytes = from.sender.bytes_to_send()) {
            moved = true;
            const Fate fate = _fate(_frames++);
            if (fate == Fate::DROP) continue;
            if (fate == Fate::DAMAGE) {
                // Only data frames are damaged: a damaged control frame is answered with a NAK
                // that the protocol counts against the other direction's sender, and enough of
                // them resynchronise the link, which discards the payload in progress by design.
                if (velqa_c::Packet::decode(*bytes).seq_num == 0) continue;
                (*bytes)[bytes->size() / 2] ^= 0x20;
            }
            // Deliver in pieces, then drain whole frames left in the buffer.
            for (std::size_t at = 0; at < bytes->size(); at += _chunk) {
                const std::size_t n = std::min(_chunk, bytes->size() - at);
                deliver(to, std::span(*bytes).subspan(at, n));
            }
        }
        return moved;
    }

    static void deliver(Endpoint& to, std::span<const std::uint8_t> data) {
        auto r = to.receiver.receive_data(data);
        for (;;) {
            if (r) {
                if (auto p = as_payload(*r); p && !std::holds_alternative<PayloadACK>(*p) &&
                                             !std::holds_alternative<PayloadNAK>(*p)) {
                    to.received.push_back(*r);
                }
            }
            if (to.receiver.buffered_bytes() == 0) return;
            const std::size_t before = to.receiver.buffered_bytes();
            r = to.receiver.receive_data({});
            if (!r && to.receiver.buffered_bytes() == before) return;  // partial frame only
        }
    }

    std::function<Fate(int)> _fate;
    std::size_t _chunk;
    int _frames = 0;
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
    return b;
}

// Queues each payload on `from` once the previous is fully packed, running the link meanwhile.
void transfer(Link& link, Endpoint& from, Endpoint& to, const std::vector<Bytes>& payloads) {
    for (const auto& p : payloads) {
        while (!from.sender.send_raw_payload(p)) ASSERT_TRUE(link.step(from, to));
    }
    link.run(from, to);
}

struct LinkCase {
    const char* name;
    std::function<Fate(int)> fate;
    std::size_t chunk;
};

TEST(VelqaLink, PayloadsArriveOnceAndInOrderOverAnImperfectLink) {
    const std::vector<LinkCase> cases = {
        {"clean, whole frames", [](int) { return Fate::DELIVER; }, 4096},
        {"clean, single bytes", [](int) { return Fate::DELIVER; }, 1},
        {"every 7th frame lost", [](int n) { return n % 7 == 6 ? Fate::DROP : Fate::DELIVER; }, 13},
        {"every 5th frame damaged", [](int n) { return n % 5 == 4 ? Fate::DAMAGE : Fate::DELIVER; },
         64},
        {"lost and damaged",
         [](int n) {
             return n % 9 == 3 ? Fate::DROP : (n % 11 == 5 ? Fate::DAMAGE : Fate::DELIVER);
         },
         3},
    };
    std::vector<Bytes> payloads;
    for (std::size_t size : {1u, 249u, 250u, 251u, 500u, 600u, 5000u}) {
        payloads.push_back(pattern(size, static_cast<std::uint8_t>(size)));
        payloads.back()[0] = 0x33;  // raw payload: delivered byte for byte
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint a, b;
        Link link(c.fate, c.chunk);
        transfer(link, a, b, payloads);
        ASSERT_EQ(b.received.size(), payloads.size());
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_EQ(b.received[i], Received(PayloadRawData{payloads[i]})) << i;
        }
        // And back the other way on the same link, with seq numbers past the wrap.
        std::vector<Bytes> many(300, Bytes{0x33, 7});
        transfer(link, b, a, many);
        EXPECT_EQ(a.received.size(), many.size());
    }
}

TEST(VelqaLink, PayloadSizeExchangeAndResyncBetweenEndpoints) {
    Endpoint a, b;
    Link link([](int) { return Fate::DELIVER; }, 1000);
    a.sender.payload_size_request();
    link.run(a, b);
    EXPECT_EQ(a.sender.remote_max_payload(), DEFAULT_MAX_PAYLOAD);
    EXPECT_EQ(b.sender.remote_max_payload(), DEFAULT_MAX_PAYLOAD);

    transfer(link, a, b, {Bytes{0x33, 1}});
    a.sender.resync();
    link.run(a, b);
    EXPECT_EQ(b.received.back(), Received(PayloadResync{}));
    EXPECT_EQ(a.sender.seq_num(), 1);
    EXPECT_EQ(b.receiver.expected_seq_num(), 1);
    transfer(link, a, b, {Bytes{0x33, 2}});
    EXPECT_EQ(b.received.back(), Received(PayloadRawData{{0x33, 2}}));
}

TEST(VelqaLink, AbortMidPayloadIsSeenByThePeer) {
    Endpoint a, b;
    Link link([](int) { return Fate::DELIVER; }, 1000);
    ASSERT_TRUE(a.sender.send_raw_payload(pattern(2000, 1)));
    link.pump(a, b);  // first fragment out and acknowledged
    a.sender.abort();
    link.run(a, b);
    ASSERT_EQ(b.received.size(), 1u);
    EXPECT_EQ(b.received[0], Received(PayloadABORT{}));
    transfer(link, a, b, {Bytes{0x33}});
    EXPECT_EQ(b.received.back(), Received(PayloadRawData{{0x33}}));
}

}  // namespace
