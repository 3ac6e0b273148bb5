#pragma once
// A Zentrik module as its serial line sees it: the application printing its output, and the
// bootloader with its lock-on, commands, log dump and purge, and XMODEM-CRC image transfers, with
// the faults a test may ask for. Pure: received bytes and the time go in, bytes to send, received
// images and notes come out; the caller owns the line, the clock and the files.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sim/command_parser.h"
#include "sim/xmodem_receiver.h"

namespace tandrel::sim {

enum class StartState { BOOTLOADER, APPLICATION };

struct ModuleConfig {
    StartState start = StartState::BOOTLOADER;
    std::string id = "3a00f2c41b";
    std::string regcode = "ZK7Q2M9D4X8B1N6V3C5T0W2H8";
    std::string version = "1.0.3";
    bool old_bootloader = false;  // before 0.9.0: "V" is unknown
    bool echo = false;            // echo each command on a line of its own
    // One line per interval while the application runs; "{n}" counts lines from 1.
    std::string app_text = "Zentrik application running, tick {n}";
    std::chrono::milliseconds app_interval{1000};
    // Faults of the application: after a boot it prints nothing at all, or only after this long.
    bool app_never_starts = false;
    std::chrono::milliseconds app_start_delay{0};
    std::vector<std::uint8_t> log;    // the event log "x" dumps
    std::vector<std::string> accept;  // extra image commands, exact strings

    // Faults.
    bool silent = false;          // the bootloader never answers
    int fail_image_commands = 0;  // the next N image commands are answered "Fail"
    bool no_c = false;
    int nak_block = 0;          // once per run
    int drop_ack = 0;           // once per run
    double corrupt_rate = 0.0;  // per byte received during a transfer
    std::uint64_t seed = 1;
    bool nak_eot = false;
    std::optional<std::uint64_t> unplug_after;  // bytes received
    bool purge_fail = false;
    // The first "U" once locked (a keep-alive) is answered without a line end, and from then on
    // the module sends bytes for ever and answers nothing.
    bool endless_reply = false;
    // This many lines more in the greeting, after its two usual ones.
    int greeting_extra_lines = 0;
    // The greeting goes out in pieces of a few bytes with this pause on the line between them.
    std::chrono::milliseconds greeting_pause{0};
    // The log dump pauses this long on the line after every DUMP_PAUSE_LINES lines.
    std::chrono::milliseconds dump_pause{0};
    // The line's baud rate (0: unpaced), so that pauses fall between bytes on the line, not
    // while earlier bytes are still crossing it.
    unsigned line_baud = 0;
};

struct ReceivedImage {
    std::string command;
    std::vector<std::uint8_t> data;
};

class ModuleModel {
  public:
    enum class State { APPLICATION, WAITING_FOR_AUTOBAUD, COMMANDS, TRANSFER, UNPLUGGED };

    static constexpr const char* UNKNOWN_REPLY = "Unknown command\r\n";
    static constexpr const char* READY_REPLY = "Ready\r\n";
    static constexpr const char* FAIL_REPLY = "Fail\r\n";
    static constexpr const char* PURGED_REPLY = "Log purged\r\n";
    static constexpr const char* PURGE_FAIL_REPLY = "Log purge Fail\r\n";
    static constexpr std::size_t DUMP_LINE_BYTES = 32;
    static constexpr std::size_t DUMP_SLICE_BYTES = 64 * 1024;  // of the log, per turn of the loop
    static constexpr std::size_t DUMP_PAUSE_LINES = 64;
    static constexpr std::size_t GREETING_PIECE_BYTES = 5;
    static constexpr const char* BUILTIN_IMAGE_COMMANDS[] = {"a4000", "s", "o", "S"};

    ModuleModel(ModuleConfig config, TimePoint now);

    // Bytes as they come off the line. Fires due timers first.
    void receive(std::span<const std::uint8_t> bytes, TimePoint now);
    void advance(TimePoint now);
    std::optional<TimePoint> next_deadline() const;
    // A reset (the kit's reset line, or a power cycle): the bootloader starts afresh and waits for
    // the autobaud character again; a transfer in progress is lost.
    void reset(TimePoint now);

    std::vector<std::uint8_t> take_output();
    std::vector<ReceivedImage> take_images();
    // What happened, in words, for the trace.
    std::vector<std::string> take_notes();

    State state() const { return _state; }
    // Sending for ever (the endless-reply fault has struck).
    bool streaming() const { return _streaming; }
    std::uint64_t bytes_received() const { return _received; }
    const std::vector<std::uint8_t>& log() const { return _config.log; }

    // The greeting after lock-on; the first line names the bootloader.
    std::string greeting() const;

  private:
    void receive_byte(std::uint8_t byte, TimePoint now);
    void run_command(const std::string& command, TimePoint now);
    bool is_image_command(const std::string& command) const;
    void start_application(TimePoint now);
    void print_app_line();
    void finish_transfer();
    void send(std::string_view text);
    // Sends `pieces` in turn with `pause` on the line between them; whatever the module sends
    // meanwhile follows the last piece, as it would on a UART.
    void send_paused(std::vector<std::string> pieces, std::chrono::milliseconds pause,
                     TimePoint now);
    void release_due(TimePoint now);
    // A large log goes out a slice at a time, so its first line leaves at once.
    void dump_more(std::size_t log_bytes);
    void finish_dump() {
        if (_dumping) dump_more(_config.log.size());
    }
    std::optional<TimePoint> state_deadline() const;
    void note(std::string text);

    ModuleConfig _config;
    State _state;
    CommandParser _parser;
    std::unique_ptr<XmodemReceiver> _transfer;
    std::string _transfer_command;
    bool _nak_block_pending;
    bool _drop_ack_pending;
    int _fail_image_commands;
    std::mt19937_64 _rng;
    std::uint64_t _received = 0;
    std::uint64_t _app_lines = 0;
    TimePoint _next_app_line;
    bool _app_printing = false;  // false: started, but silent (never, or until _next_app_line)
    bool _streaming = false;
    TimePoint _next_stream_chunk;
    bool _dumping = false;
    std::size_t _dump_at = 0;  // the log's next byte to format
    TimePoint _dump_due;
    std::vector<std::uint8_t> _out;
    struct Later {
        TimePoint due;
        std::string text;
    };
    std::deque<Later> _later;
    std::vector<ReceivedImage> _images;
    std::vector<std::string> _notes;
};

// The log as the dump sends it: lines of DUMP_LINE_BYTES bytes in hex, "\r\n" after each. A tail
// too short to pass as a data line joins the line before it.
std::string log_dump_text(std::span<const std::uint8_t> log);
// Appends the dump's whole lines from log byte `pos` on, about `log_bytes` of the log, and returns
// where the next line starts.
std::size_t append_log_dump(std::span<const std::uint8_t> log, std::size_t pos,
                            std::size_t log_bytes, std::string& text);

}  // namespace tandrel::sim
