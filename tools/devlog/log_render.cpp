/*
 * Renders a log that arrives in arbitrary pieces as text, handed to a sink in chunks. feed renders
 * the whole records of each piece and holds back the unfinished tail, which later pieces complete.
 * finish renders whatever tail is left, or supplies a fixed text if there was no entry, and
 * flushes the buffer; it must come last, as feed ignores bytes after it.
 */
#include "tools/devlog/log_render.h"

#include <algorithm>

#include "tools/devlog/log_decoder.h"
#include "tools/devlog/log_text.h"

namespace tandrel::devlog {

namespace {

// Length of the leading run of whole records in `bytes`, and whether it ends with the end marker.
std::size_t whole_records(std::span<const std::uint8_t> bytes, bool& end_marker) {
    std::size_t position = 0;
    end_marker = false;
    while (bytes.size() - position >= RECORD_HEADER_SIZE) {
        const RecordHeader header = read_record_header(bytes.data() + position);
        if (header.record_size() > bytes.size() - position) break;
        position += header.record_size();
        if (header.is_end()) {
            end_marker = true;
            break;
        }
    }
    return position;
}

}  // namespace

LogTextStream::LogTextStream(Sink sink, std::size_t chunk_size)
    : _sink(std::move(sink)), _chunk_size(chunk_size) {}

void LogTextStream::render(std::span<const std::uint8_t> records) {
    LogReader reader(records);
    while (reader.next(_entry)) {
        // Tests the flag and not the buffer, which is emptied after each chunk and would lose the
        // separator there.
        if (_any_entry) _text.push_back('\n');
        _any_entry = true;
        append_entry_text(_text, _entry);
        if (_text.size() >= _chunk_size) {
            _sink(_text);
            _text.clear();
        }
    }
}

bool LogTextStream::top_up(std::span<const std::uint8_t>& bytes, std::size_t size) {
    if (_held.size() < size) {
        const std::size_t take = std::min(size - _held.size(), bytes.size());
        _held.insert(_held.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
    }
    return _held.size() >= size;
}

void LogTextStream::feed(std::span<const std::uint8_t> bytes) {
    if (_ended) return;
    if (!_held.empty()) {
        // Complete the held-back record from the new bytes, then render it on its own.
        if (!top_up(bytes, RECORD_HEADER_SIZE)) return;
        const RecordHeader header = read_record_header(_held.data());
        // A record with length 5 needs 8 + 8 = 16 bytes; with 10 held, 6 are taken and `bytes`
        // moves past them.
        if (!top_up(bytes, header.record_size())) return;
        render(_held);
        _held.clear();
        if (header.is_end()) {
            _ended = true;
            return;
        }
    }
    const std::size_t whole = whole_records(bytes, _ended);
    // Only whole records are passed, so a new reader per call is enough and a record split between
    // pieces is not reported as cut off.
    render(bytes.first(whole));
    if (!_ended) _held.assign(bytes.begin() + static_cast<std::ptrdiff_t>(whole), bytes.end());
}

void LogTextStream::finish() {
    // The tail is decoded as cut off unless it lacks only fill.
    if (!_ended && !_held.empty()) render(_held);
    _held.clear();
    _ended = true;
    if (!_any_entry) {
        _text = NO_LOG_FOUND;
        _any_entry = true;  // a second finish() adds nothing
    }
    if (!_text.empty()) _sink(_text);
    _text.clear();
}

void render_log(std::span<const std::uint8_t> logdata, const LogTextStream::Sink& sink,
                std::size_t chunk_size) {
    LogTextStream stream(sink, chunk_size);
    stream.feed(logdata);
    stream.finish();
}

std::string render_log(std::span<const std::uint8_t> logdata) {
    std::string text;
    render_log(logdata, [&text](std::string_view piece) { text.append(piece); });
    return text;
}

}  // namespace tandrel::devlog
