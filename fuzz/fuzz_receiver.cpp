// Receiver::receive_data on an arbitrary byte stream, cut into pieces whose sizes the input
// chooses: the first byte seeds the piece sizes, the rest is the stream. Every reply the
// receiver prepares is taken from the sender, as a driver would.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velqa/receiver.h"
#include "velqa/sender.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = data[0];
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    velqa::Sender sender;
    velqa::Receiver receiver(sender);
    if (piece & 1) sender.send_raw_payload(stream.first(std::min<std::size_t>(stream.size(), 600)));

    for (std::size_t at = 0; at < stream.size();) {
        piece = (piece * 73 + 11) % 300 + 1;
        const std::size_t n = std::min(piece, stream.size() - at);
        (void)receiver.receive_data(stream.subspan(at, n));
        at += n;
        // Frames left behind a handled one are taken with empty calls, each consuming some.
        for (std::size_t before = receiver.buffered_bytes(); before != 0;) {
            (void)receiver.receive_data({});
            const std::size_t after = receiver.buffered_bytes();
            if (after == before) break;
            before = after;
        }
        if (receiver.buffered_bytes() > 256) std::abort();  // never more than one partial frame
        while (sender.bytes_to_send()) {
        }
        if (piece % 7 == 0) sender.handle_timeout();
    }
    return 0;
}
