#pragma once
// A bootloader client's port made of bytes in memory: what the client writes is kept and may be
// answered at once; a read that finds nothing is the read time-out, without the wait. Used by the
// client's in-memory tests and its fuzzer.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "tools/device/byte_link.h"
#include "tools/device/errors.h"

namespace tandrel::test {

class MemoryLink : public device::ByteLink {
  public:
    using Bytes = std::vector<std::uint8_t>;
    // The answer to bytes the client wrote (may be empty).
    using OnWrite = std::function<Bytes(std::span<const std::uint8_t> written)>;
    // What arrives while the client waits for bytes and none are buffered (empty: silence).
    using OnSilence = std::function<Bytes()>;

    // After this many silent reads in a row the device counts as unplugged (SerialError), so
    // loops that end only with the port (the output relay) end here too.
    explicit MemoryLink(OnWrite on_write, OnSilence on_silence = {}, int silent_reads = 1000)
        : _on_write(std::move(on_write)),
          _on_silence(std::move(on_silence)),
          _silent_reads(silent_reads) {}

    bool is_open() const override { return _open; }
    unsigned baudrate() const override { return 115200; }
    void write(std::span<const std::uint8_t> data) override {
        check_open();
        written.insert(written.end(), data.begin(), data.end());
        if (_on_write) receive(_on_write(data));
    }
    void flush() override { check_open(); }
    Bytes read(std::size_t n) override {
        check_open();
        if (_pos == _rx.size() && _on_silence) receive(_on_silence());
        if (_pos == _rx.size()) {
            if (++_silent >= _silent_reads) throw device::SerialError("the device was unplugged");
            return {};
        }
        _silent = 0;
        const std::size_t take = std::min(n, _rx.size() - _pos);
        Bytes out(_rx.begin() + static_cast<std::ptrdiff_t>(_pos),
                  _rx.begin() + static_cast<std::ptrdiff_t>(_pos + take));
        _pos += take;
        return out;
    }
    Bytes read_line(std::size_t max_bytes, std::chrono::milliseconds) override {
        Bytes line;
        while (line.size() < max_bytes) {
            Bytes byte = line.empty() ? read(1) : read_quietly(1);
            if (byte.empty()) break;  // silence ends the line
            line.push_back(byte.front());
            if (byte.front() == '\n') break;
        }
        return line;
    }
    Bytes read_within(std::chrono::milliseconds) override {
        Bytes got = read(1);
        if (got.empty()) return got;
        Bytes rest = read_available();
        got.insert(got.end(), rest.begin(), rest.end());
        return got;
    }
    Bytes read_available() override {
        check_open();
        Bytes out(_rx.begin() + static_cast<std::ptrdiff_t>(_pos), _rx.end());
        _pos = _rx.size();
        return out;
    }
    void reset_input_buffer() override {
        check_open();
        _pos = _rx.size();
    }
    void close() override { _open = false; }

    Bytes written;  // everything the client sent, in order

  private:
    // A read inside a line: silence ends the line without counting towards unplugging.
    Bytes read_quietly(std::size_t n) {
        const int silent = _silent;
        Bytes got = read(n);
        if (got.empty()) _silent = silent;
        return got;
    }
    void check_open() const {
        if (!_open) throw device::SerialError("the port is closed");
    }
    void receive(const Bytes& bytes) {
        if (_pos == _rx.size()) {
            _rx.clear();
            _pos = 0;
        }
        _rx.insert(_rx.end(), bytes.begin(), bytes.end());
    }

    OnWrite _on_write;
    OnSilence _on_silence;
    int _silent_reads;
    int _silent = 0;
    bool _open = true;
    Bytes _rx;
    std::size_t _pos = 0;
};

}  // namespace tandrel::test
