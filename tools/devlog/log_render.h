#pragma once
// Text of a device log produced record by record, for logs too large to hold as entries.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devlog/log_entry.h"

namespace tandrel::devlog {

// Renders a log that arrives in pieces (a file read in chunks) into exactly the text
// log_to_string(decode_log(all bytes)) gives, without keeping the entries. Only a record cut by a
// piece boundary is held back until the next piece. The text goes to `sink` in pieces of about
// `chunk_size` bytes.
class LogTextStream {
  public:
    using Sink = std::function<void(std::string_view)>;

    explicit LogTextStream(Sink sink, std::size_t chunk_size = 1 << 20);

    void feed(std::span<const std::uint8_t> bytes);
    // End of the log: renders what was held back and hands over the rest of the text.
    void finish();

  private:
    // Renders `records`, which holds only whole records (or the final remainder of the log).
    void render(std::span<const std::uint8_t> records);
    // Moves bytes from `bytes` to the held-back record until it reaches `size`; false if short.
    bool top_up(std::span<const std::uint8_t>& bytes, std::size_t size);

    Sink _sink;
    std::size_t _chunk_size;
    std::string _text;
    std::vector<std::uint8_t> _held;  // the start of a record cut by a piece boundary
    LogEntry _entry;                  // reused, so its buffers are too
    bool _any_entry = false;
    bool _ended = false;  // end marker seen: the rest of the input is not part of the log
};

// The whole log at once, to `sink` in pieces.
void render_log(std::span<const std::uint8_t> logdata, const LogTextStream::Sink& sink,
                std::size_t chunk_size = 1 << 20);

// The same text as one string.
std::string render_log(std::span<const std::uint8_t> logdata);

}  // namespace tandrel::devlog
