/*
 * Plays a module's bootloader and application as a state machine with no clock or port of its own:
 * the caller passes in bytes and the time, and collects output, images and notes through the take_
 * methods. receive() hands each byte to receive_byte(), which, by state, waits for autobaud, feeds
 * the command parser, feeds the XMODEM receiver or drops the byte. advance() does the timed work,
 * and next_deadline() says when it is next wanted. Replies go straight to _out, or behind text
 * already waiting in _later, so their order holds. _transfer is set exactly while the state is
 * TRANSFER.
 */
#include "sim/module_model.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace tandrel::sim {

namespace {

// The one-character commands the bootloader knows.
constexpr const char* SINGLE_COMMANDS = "UigVbx!soS";
// A dump line must be longer than this, line end included, or readers skip it as chatter.
constexpr std::size_t SHORT_LINE_BYTES = 16;
// The endless reply: this many bytes without a line end, every STREAM_PERIOD.
constexpr std::size_t STREAM_CHUNK = 64;
constexpr std::chrono::milliseconds STREAM_PERIOD{1};

// Makes a command fit for a note: bytes outside printable ASCII become hex escapes, so 0x1B reads
// \x1b. The loop variable is unsigned, so bytes from 0x80 up are not taken for negative values.
std::string printable(const std::string& command) {
    std::string out;
    for (unsigned char c : command) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out;
}

}  // namespace

// Appends whole dump lines from pos until at least log_bytes are covered or the log ends, and
// returns where the next call must go on. Line breaks depend on pos and the log's full size, not
// on log_bytes, so a dump made in slices reads the same as one made in one go. pos must not exceed
// log.size(), or the unsigned subtraction wraps.
std::size_t append_log_dump(std::span<const std::uint8_t> log, std::size_t pos,
                            std::size_t log_bytes, std::string& text) {
    constexpr std::size_t MIN_TAIL = (SHORT_LINE_BYTES - 2) / 2 + 1;  // 8 bytes -> 18-byte line
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    const std::size_t end = pos + std::min(log_bytes, log.size() - pos);
    // Two digits per byte and a line end per line, so a large log is formatted in one pass.
    text.reserve(text.size() + (end - pos) * 2 +
                 ((end - pos) / ModuleModel::DUMP_LINE_BYTES + 2) * 16);
    while (pos < end) {
        std::size_t n = std::min(ModuleModel::DUMP_LINE_BYTES, log.size() - pos);
        std::size_t rest = log.size() - pos - n;
        // A short tail joins this line instead of getting its own: 7 bytes would make 14 digits
        // and a line end, 16 bytes in all, which is not longer than SHORT_LINE_BYTES. The returned
        // position can therefore lie beyond end.
        if (rest > 0 && rest < MIN_TAIL) n += rest;
        const std::size_t start = text.size();
        for (std::size_t i = pos; i < pos + n; ++i) {
            text.push_back(DIGITS[log[i] >> 4]);
            text.push_back(DIGITS[log[i] & 0x0F]);
        }
        // A log too small for a full-length line is padded with blanks, which readers strip.
        if (text.size() - start + 2 <= SHORT_LINE_BYTES)
            text.resize(start + SHORT_LINE_BYTES - 1, ' ');
        text += "\r\n";
        pos += n;
    }
    return pos;
}

std::string log_dump_text(std::span<const std::uint8_t> log) {
    std::string text;
    append_log_dump(log, 0, log.size(), text);
    return text;
}

// The later initializers read _config, not the moved-from parameter, so _config has to be declared
// ahead of the members built from it.
ModuleModel::ModuleModel(ModuleConfig config, TimePoint now)
    : _config(std::move(config)),
      _state(State::WAITING_FOR_AUTOBAUD),
      _parser(SINGLE_COMMANDS, _config.accept),
      _nak_block_pending(_config.nak_block > 0),
      _drop_ack_pending(_config.drop_ack > 0),
      _fail_image_commands(_config.fail_image_commands),
      _rng(_config.seed) {
    if (_config.start == StartState::APPLICATION) start_application(now);
}

std::string ModuleModel::greeting() const {
    std::string text = fmt::format("Zentrik Bootloader {}\r\nAutobaud locked\r\n", _config.version);
    for (int i = 1; i <= _config.greeting_extra_lines; ++i) {
        text += fmt::format("Bootloader note {}: flash ok, settings ok, radio idle\r\n", i);
    }
    return text;
}

// Sends the next slice of a running dump directly to _out. That keeps the order only because such
// a dump starts while _later is empty and is finished before another command is answered. An empty
// log ends the dump on the first call.
void ModuleModel::dump_more(std::size_t log_bytes) {
    std::string text;
    _dump_at = append_log_dump(_config.log, _dump_at, log_bytes, text);
    _out.insert(_out.end(), text.begin(), text.end());
    if (_dump_at >= _config.log.size()) _dumping = false;
}

void ModuleModel::send(std::string_view text) {
    // While paused text is waiting, a new reply joins the last waiting piece and leaves with it;
    // written to _out it would overtake that text.
    if (!_later.empty()) {
        _later.back().text += text;
        return;
    }
    _out.insert(_out.end(), text.begin(), text.end());
}

// Sends the first piece at once if nothing is waiting, and queues the rest with due times that do
// not decrease, which lets release_due() look at the front alone. At 9600 baud a 96-byte piece
// takes 96 * 10 / 9600 s = 100 ms, so with a 50 ms pause the second piece is due 150 ms after the
// first.
void ModuleModel::send_paused(std::vector<std::string> pieces, std::chrono::milliseconds pause,
                              TimePoint now) {
    auto wire = [this](const std::string& text) {
        if (_config.line_baud == 0) return std::chrono::nanoseconds(0);
        return std::chrono::nanoseconds(static_cast<std::int64_t>(text.size()) * 10 *
                                        1'000'000'000 / _config.line_baud);
    };
    // Each piece starts once the one before it has crossed the line, plus the pause.
    TimePoint next = now;
    for (std::string& piece : pieces) {
        const auto crossing = wire(piece);
        if (_later.empty() && next <= now) {
            send(piece);
            next = now + crossing + pause;
        } else {
            // Text queued by an earlier call, and anything send() has since added to it, must
            // cross the line first. For pieces of this same call the maximum changes nothing, as
            // next already includes the pause.
            if (!_later.empty())
                next = std::max(next, _later.back().due + wire(_later.back().text));
            _later.push_back({next, std::move(piece)});
            next += crossing + pause;
        }
    }
}

void ModuleModel::release_due(TimePoint now) {
    while (!_later.empty() && _later.front().due <= now) {
        const std::string& text = _later.front().text;
        // Goes to _out directly, because send() would put the text back at the end of _later while
        // that is not empty.
        _out.insert(_out.end(), text.begin(), text.end());
        _later.pop_front();
    }
}

void ModuleModel::note(std::string text) {
    _notes.push_back(std::move(text));
}

void ModuleModel::receive(std::span<const std::uint8_t> bytes, TimePoint now) {
    // Timed work that fell due before these bytes comes first; for instance, a pending command
    // whose quiet time has passed is run before a new byte could extend it.
    advance(now);
    for (std::uint8_t byte : bytes) {
        if (_state == State::UNPLUGGED) return;
        ++_received;
        // The count covers bytes in every state, ignored ones included. With a limit of 100, 99
        // bytes are handled and the 100th unplugs the module without being handled.
        if (_config.unplug_after && _received >= *_config.unplug_after) {
            // Gone mid-byte: what this byte would have caused never reaches the line.
            _state = State::UNPLUGGED;
            _transfer.reset();
            note(fmt::format("unplugged after {} bytes received", _received));
            return;
        }
        receive_byte(byte, now);
    }
}

void ModuleModel::receive_byte(std::uint8_t byte, TimePoint now) {
    switch (_state) {
        case State::APPLICATION:
        case State::UNPLUGGED:
            return;
        case State::WAITING_FOR_AUTOBAUD:
            // Until it has measured the baud rate on a "U" the bootloader cannot read anything.
            if (byte == 'U' && !_config.silent) {
                _state = State::COMMANDS;
                _parser.clear();
                if (_config.greeting_pause.count() > 0) {
                    const std::string text = greeting();
                    std::vector<std::string> pieces;
                    for (std::size_t at = 0; at < text.size(); at += GREETING_PIECE_BYTES) {
                        pieces.push_back(text.substr(at, GREETING_PIECE_BYTES));
                    }
                    send_paused(std::move(pieces), _config.greeting_pause, now);
                } else {
                    send(greeting());
                }
                note("locked onto the baud rate");
            }
            return;
        case State::COMMANDS:
            // The endless reply takes no more commands; reset() is what clears the flag.
            if (_streaming) return;
            for (const auto& command : _parser.feed(byte, now)) run_command(command, now);
            return;
        case State::TRANSFER:
            if (_config.corrupt_rate > 0.0) {
                // 53 random bits give a uniform double in [0, 1) the same way on every platform.
                double draw = static_cast<double>(_rng() >> 11) * 0x1.0p-53;
                if (draw < _config.corrupt_rate) {
                    // The mask lies between 1 and 255, never 0, so a byte chosen for damage really
                    // changes. Numbers are drawn only for transfer bytes, so the same seed and the
                    // same bytes give the same damage.
                    byte ^= static_cast<std::uint8_t>(1 + _rng() % 255);
                }
            }
            _transfer->receive(byte, now, _out);
            // The rest of the bytes passed to receive() then go to the command parser, as the
            // state is back to COMMANDS.
            if (_transfer->status() != XmodemReceiver::Status::RECEIVING) finish_transfer();
            return;
    }
}

bool ModuleModel::is_image_command(const std::string& command) const {
    if (std::find(_config.accept.begin(), _config.accept.end(), command) != _config.accept.end()) {
        return true;
    }
    return std::any_of(std::begin(BUILTIN_IMAGE_COMMANDS), std::end(BUILTIN_IMAGE_COMMANDS),
                       [&](const char* c) { return command == c; });
}

void ModuleModel::run_command(const std::string& command, TimePoint now) {
    finish_dump();  // whatever answers this command follows the whole log
    if (_config.echo) send(command + "\r\n");
    if (is_image_command(command)) {
        // Refuses the first so many image commands and then accepts them; the count is not
        // restored by a reset.
        if (_fail_image_commands > 0) {
            --_fail_image_commands;
            send(FAIL_REPLY);
            note(fmt::format("image command {} refused", printable(command)));
            return;
        }
        send(READY_REPLY);
        XmodemFaults faults;
        faults.no_c = _config.no_c;
        // The fault stays armed for each new transfer until one has used it, so a repeated upload
        // after the fault runs without it.
        faults.nak_block = _nak_block_pending ? _config.nak_block : 0;
        faults.drop_ack = _drop_ack_pending ? _config.drop_ack : 0;
        faults.nak_eot = _config.nak_eot;
        _transfer = std::make_unique<XmodemReceiver>(faults, now, _out);
        _transfer_command = command;
        _state = State::TRANSFER;
        note(fmt::format("image command {}: receiving", printable(command)));
        return;
    }
    if (command.size() != 1) {
        send(UNKNOWN_REPLY);
        return;
    }
    switch (command[0]) {
        case 'i':
            send(_config.id + "\r\n");
            break;
        case 'g':
            send(_config.regcode + "\r\n");
            break;
        case 'V':
            send(_config.old_bootloader ? std::string(UNKNOWN_REPLY) : _config.version + "\r\n");
            break;
        case 'b':
            start_application(now);
            break;
        case 'x':
            if (_config.dump_pause.count() > 0) {
                const std::string text = log_dump_text(_config.log);
                std::vector<std::string> pieces;
                for (std::size_t at = 0, lines = 0, from = 0; at < text.size(); ++at) {
                    if (text[at] != '\n') continue;
                    // Cuts after every DUMP_PAUSE_LINES lines and after the last line, so a
                    // remainder is not lost: at 2 lines a piece, 5 lines would give pieces of 2, 2
                    // and 1.
                    if (++lines % DUMP_PAUSE_LINES == 0 || at + 1 == text.size()) {
                        pieces.push_back(text.substr(from, at + 1 - from));
                        from = at + 1;
                    }
                }
                send_paused(std::move(pieces), _config.dump_pause, now);
            } else if (_later.empty()) {
                _dumping = true;
                _dump_at = 0;
                _dump_due = now;
                dump_more(DUMP_SLICE_BYTES);
            } else {
                send(log_dump_text(_config.log));
            }
            note(fmt::format("log dumped ({} bytes)", _config.log.size()));
            break;
        case '!':
            if (_config.purge_fail) {
                send(PURGE_FAIL_REPLY);
                note("log purge failed");
            } else {
                // No sliced dump may be running here: _dump_at would lie beyond the emptied log.
                // The purge changes the model's own copy of the settings, so the log stays empty
                // after a reset.
                _config.log.clear();
                send(PURGED_REPLY);
                note("log purged");
            }
            break;
        case 'U':
            if (_config.endless_reply) {
                send("Unknown command");
                _streaming = true;
                _next_stream_chunk = now;
                note("keep-alive answered without a line end: sending for ever");
                break;
            }
            send(UNKNOWN_REPLY);
            break;
        default:  // everything unknown
            send(UNKNOWN_REPLY);
            break;
    }
}

// Ends a transfer, complete or abandoned, and returns to commands. Everything needed from the
// receiver is read before it is destroyed, and the parser starts without leftovers.
void ModuleModel::finish_transfer() {
    if (_transfer->nak_block_used()) _nak_block_pending = false;
    if (_transfer->drop_ack_used()) _drop_ack_pending = false;
    if (_transfer->status() == XmodemReceiver::Status::COMPLETE) {
        note(fmt::format("image {} received: {} blocks, {} bytes, {} NAKs, {} duplicates",
                         printable(_transfer_command), _transfer->blocks(),
                         _transfer->data().size(), _transfer->naks_sent(),
                         _transfer->duplicates()));
        _images.push_back({_transfer_command, _transfer->data()});
    } else {
        note(fmt::format("image {} abandoned: {}", printable(_transfer_command),
                         _transfer->abort_reason()));
    }
    _transfer.reset();
    _parser.clear();
    _state = State::COMMANDS;
}

void ModuleModel::start_application(TimePoint now) {
    _transfer.reset();
    _state = State::APPLICATION;
    _app_lines = 0;
    note("application started");
    // Without a start delay the first line is printed at once; otherwise advance() prints it when
    // the delay is over. An interval of 0 means that this first line is the only one.
    _app_printing = !_config.app_never_starts && _config.app_start_delay.count() == 0;
    if (_app_printing) {
        print_app_line();
        _next_app_line = now + _config.app_interval;
    } else {
        _next_app_line = now + _config.app_start_delay;
    }
}

void ModuleModel::print_app_line() {
    std::string line = _config.app_text;
    std::string count = std::to_string(++_app_lines);
    for (std::size_t at = line.find("{n}"); at != std::string::npos;
         at = line.find("{n}", at + count.size())) {
        line.replace(at, 3, count);
    }
    send(line + "\r\n");
}

void ModuleModel::advance(TimePoint now) {
    release_due(now);
    if (_dumping) dump_more(DUMP_SLICE_BYTES);
    switch (_state) {
        case State::APPLICATION:
            if (_config.app_never_starts) break;
            if (!_app_printing && now >= _next_app_line) {
                _app_printing = true;
                note("application output begins");
                print_app_line();
                _next_app_line = now + _config.app_interval;
                break;
            }
            if (_config.app_interval.count() > 0 && now >= _next_app_line) {
                print_app_line();
                // Skip missed lines rather than print a burst after a stall.
                while (_next_app_line <= now) _next_app_line += _config.app_interval;
            }
            break;
        case State::COMMANDS:
            if (_streaming) {
                // Unlike application lines, missed chunks are made up for: a call 5 ms after the
                // due time sends 6 chunks, 384 bytes.
                while (_next_stream_chunk <= now) {
                    send(std::string(STREAM_CHUNK, '~'));
                    _next_stream_chunk += STREAM_PERIOD;
                }
                break;
            }
            if (auto command = _parser.advance(now)) run_command(*command, now);
            break;
        case State::TRANSFER:
            _transfer->advance(now, _out);
            if (_transfer->status() != XmodemReceiver::Status::RECEIVING) finish_transfer();
            break;
        case State::WAITING_FOR_AUTOBAUD:
        case State::UNPLUGGED:
            break;
    }
}

std::optional<TimePoint> ModuleModel::next_deadline() const {
    if (_dumping) return _dump_due;  // passed already: the next slice is due at once
    std::optional<TimePoint> own = state_deadline();
    if (_later.empty()) return own;
    return own ? std::min(*own, _later.front().due) : _later.front().due;
}

// Must mirror what advance() acts on in each state: a passed deadline that advance() neither
// serves nor moves would wake the caller again and again.
std::optional<TimePoint> ModuleModel::state_deadline() const {
    switch (_state) {
        case State::APPLICATION:
            if (_config.app_never_starts) return std::nullopt;
            if (!_app_printing || _config.app_interval.count() > 0) return _next_app_line;
            return std::nullopt;
        case State::COMMANDS:
            if (_streaming) return _next_stream_chunk;
            return _parser.next_deadline();
        case State::TRANSFER:
            return _transfer->next_deadline();
        default:
            return std::nullopt;
    }
}

void ModuleModel::reset(TimePoint /*now*/) {
    // Unplugged is final; a reset does not bring the module back.
    if (_state == State::UNPLUGGED) return;
    if (_transfer) {
        note(fmt::format("image {} abandoned: reset", printable(_transfer_command)));
        _transfer.reset();
    }
    _parser.clear();
    _streaming = false;
    _dumping = false;
    // Waiting text has to go as well, or it would appear after the reset and the new greeting
    // would be attached to it.
    _later.clear();
    _out.clear();  // a reset cuts off whatever the module was still sending
    _state = State::WAITING_FOR_AUTOBAUD;
    note("reset: bootloader waiting for the autobaud character");
}

// Hands over the output so far and leaves the buffer empty. Text in _later is not included until
// advance() finds it due.
std::vector<std::uint8_t> ModuleModel::take_output() {
    return std::exchange(_out, {});
}

std::vector<ReceivedImage> ModuleModel::take_images() {
    return std::exchange(_images, {});
}

std::vector<std::string> ModuleModel::take_notes() {
    return std::exchange(_notes, {});
}

}  // namespace tandrel::sim
