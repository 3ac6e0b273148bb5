#pragma once
// Client of the module's serial bootloader: port discovery, capture, commands, image programming.
// Everything it has to say goes out through the four callbacks; it never prints.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"
#include "tools/device/byte_link.h"
#include "tools/device/catalogue.h"
#include "tools/device/errors.h"
#include "tools/device/merged_image.h"
#include "tools/device/port_enumeration.h"
#include "tools/device/serial_port.h"

namespace tandrel::device {

class D2xx;

// Bootloader commands, sent as these bytes without a line terminator.
inline constexpr std::string_view COMMAND_AUTOBAUD = "U";
inline constexpr std::string_view COMMAND_ID = "i";
inline constexpr std::string_view COMMAND_REGCODE = "g";
inline constexpr std::string_view COMMAND_VERSION = "V";
inline constexpr std::string_view COMMAND_BOOT = "b";
inline constexpr std::string_view COMMAND_LOG_DUMP = "x";
inline constexpr std::string_view COMMAND_LOG_PURGE = "!";

// Ten hex digits / twenty-five word characters at the start of the reply.
inline constexpr const char* RE_PATTERN_MODULE_ID = "^[0-9a-fA-F]{10}";
inline constexpr const char* RE_PATTERN_REGCODE = "^\\w{25}";

// Waits and retry counts of the bootloader protocol; tests may shorten the waits.
struct ModuleUpdateTiming {
    std::chrono::milliseconds read_timeout{500};
    std::chrono::milliseconds port_poll{500};      // hot-plug and wait-for-port passes
    std::chrono::milliseconds capture_retry{500};  // between capture attempts
    std::chrono::milliseconds reset_pulse{100};    // each CBUS step of the kit reset
    std::chrono::milliseconds d2xx_retry{500};     // device 0 busy during reset
    std::chrono::milliseconds command_pause{100};  // before another ID / regcode try
    // Least silence that ends an answer: covers a USB bridge's latency timer (see quiet_gap).
    std::chrono::milliseconds quiet_floor{BRIDGE_LATENCY};
    std::chrono::milliseconds update_retry{1000};  // between image command attempts
};

// How the capture brings a module that does not answer at once into its bootloader.
struct CaptureOptions {
    int first_attempts = 3;  // autobaud attempts before the reset
    // True: close the port, reset a kit through its bridge chip (or ask the user to) and reopen.
    // False: keep the port open and only ask the user to reset the module.
    bool reset_kit = true;
    // Autobaud attempts after the reset; nullopt keeps trying until the module answers or the
    // stop flag is set.
    std::optional<int> reset_attempts = 11;
    // Without a kit reset: whether the user is asked to reset the module by hand (a device whose
    // user can reach no reset button is not asked).
    bool ask_for_reset = true;
};

// Which ports a hot-plug wait watches.
enum class PortScope {
    USABLE,      // the catalogue's usable ports
    ANY_SERIAL,  // every serial port the system lists
};

// Longest line read: a module that streams without line feeds still hands back a piece now and
// then, so the stop flag and the retry rules get their turn and memory stays bounded.
inline constexpr std::size_t MAX_LINE = 4096;

// Largest log a dump may bring, in log bytes: a module's flash log is a few MiB at most, and the
// window opens no larger log file.
inline constexpr std::size_t MAX_LOG_DUMP_BYTES = std::size_t{64} << 20;

// What a retry while programming sent again: the image command (the module refused it or the
// transfer before it gave up), or one data block the module answered with NAK.
enum class RetryKind { IMAGE_COMMAND, BLOCK };

struct ModuleUpdateEnvironment {
    std::shared_ptr<PortLister> ports;  // default: system_port_lister()
    std::string os_name;                // default: host_os_name()
    // Loads the FTDI D2XX library; returns null when it is not available.
    std::function<std::shared_ptr<D2xx>()> load_d2xx;  // default: the dlopen loader
    ModuleUpdateTiming timing;
};

class ZentrikModuleUpdate {
  public:
    // `end` is appended by the receiver after the text; nullopt means the receiver's own default.
    using MessageFn =
        std::function<void(std::string_view text, std::optional<std::string_view> end)>;
    using ProgressFn = std::function<void(std::uint64_t count)>;
    using RetryFn = std::function<void(RetryKind kind)>;

    using Timing = ModuleUpdateTiming;
    using Environment = ModuleUpdateEnvironment;

    ZentrikModuleUpdate(MessageFn connect_msg, MessageFn update_msg, ProgressFn tx_progress,
                        MessageFn module_output, Environment env = Environment());
    ~ZentrikModuleUpdate();
    ZentrikModuleUpdate(const ZentrikModuleUpdate&) = delete;
    ZentrikModuleUpdate& operator=(const ZentrikModuleUpdate&) = delete;

    // Every wait checks this flag at least every 0.5 s and then throws CancelledError.
    void set_stop_token(std::stop_token token) { _stop = std::move(token); }
    // Told of every retry while programming, quiet or not, so a marginal unit can be recorded.
    void set_retry_callback(RetryFn retry) { _retry = std::move(retry); }

    // --- discovery ---
    int _get_interface_num(const PortInfo& port) const;
    PortMap _get_ports_per_usb(const ZentrikUSBDevice& entry) const;
    PortMap get_ports(const DeviceList& ignore_list = {},
                      const DeviceList& usb_info = ALL_DEVICES) const;
    std::set<std::string> get_port_usable() const;
    // Blocks until a new port of `scope` shows up; returns its path.
    std::string detect_port(PortScope scope = PortScope::USABLE);

    // --- port and bootloader ---
    // The port, or null before the first open. Closing it from another thread ends a blocked read.
    SerialPort* serial_port() const { return _serial_port.get(); }
    // Talks over `link` instead of a serial port from now on: bytes in memory for tests and
    // fuzzing. Opening a serial port by name still opens one, which the client then leaves alone.
    void use_link(std::unique_ptr<ByteLink> link) { _link = std::move(link); }
    void open_serial_port(const std::string& portname, unsigned baudrate);
    void wait_for_serial_port(const std::string& portname, unsigned baudrate);
    void reset_device();
    void capture_bootloader(const std::string& port_name, unsigned br,
                            const CaptureOptions& options = {});
    void execute_cmd(std::string_view cmd);
    std::string execute_cmd_read(std::string_view cmd, int max_retries = 2);
    std::string get_id();
    std::string get_regcode();
    std::string get_version();
    void jump_to_app();
    // Relays the module's output until the port fails or the stop flag is set.
    void dump_debug_output();
    void close();

    // Log dump ("x"): the hex text of the module's log (empty for an empty log). A dump of more
    // than `max_bytes` log bytes (twice as many hex digits) is no log a module holds: DeviceError.
    std::string read_log_dump(std::size_t max_bytes = MAX_LOG_DUMP_BYTES);
    // Log purge ("!"): true when the module answered "purged", false on "Fail".
    // With a number of attempts, any other reply leaves the log's state unknown: DeviceError
    // "Unexpected reply to the log purge: b'...'"; no reply at all: TimeoutError.
    // With nullopt, silence or any other reply sends "!" again until the module answers or the
    // stop flag is set.
    bool purge_log(std::optional<int> max_attempts = 2);

    // --- image programming ---
    bool _xmodem_send(std::istream& stream, bool ncg, bool quiet = true);
    void _update_stream(std::string_view command, std::istream& stream);
    static std::uint64_t get_xmodem_file_size(std::istream& stream);
    void update_image(std::string_view command, const std::string& filename,
                      std::shared_ptr<std::istream> handle = nullptr);

    const Timing& timing() const { return _env.timing; }

  private:
    void check_stop() const;
    ByteLink& port() const;  // throws "no serial port open"
    bool port_is_open() const;
    void sleep_for(std::chrono::milliseconds d) const;  // cut short by the stop flag
    // Port reads that check the stop flag first; a port closed under a stop request is a
    // cancellation, not a port failure.
    std::vector<std::uint8_t> read_line_or_stop();
    std::vector<std::uint8_t> read_line_or_stop(std::chrono::milliseconds timeout);
    // Reads and drops what the module still sends until the line has been quiet for the gap of
    // the current baud rate; a module that keeps sending is cut off after a bound.
    void drain_until_quiet();
    std::chrono::milliseconds quiet() const;
    std::vector<std::uint8_t> read_or_stop(std::size_t n);
    // Drops pending input; errors as for the reads above.
    void discard_input();
    // Writes and waits until the bytes have gone out.
    void send(std::span<const std::uint8_t> bytes);
    [[noreturn]] void rethrow_port_error() const;

    // The steps of an XMODEM-CRC transfer. The bool ones return false when the transfer failed
    // (after telling the receiver to drop it where it had started).
    bool _xmodem_wait_for_c();
    // The receiver's answer to a block, or -1 for none; until the first ACK a late "C" can sit
    // before it and is skipped.
    int _xmodem_read_answer(bool acked_once);
    bool _xmodem_send_block(std::span<const std::uint8_t> block, bool acked_once, bool quiet);
    bool _xmodem_end();
    // CAN CAN: the receiver drops the partial image and returns to its prompt.
    void _xmodem_cancel();

    MessageFn _connect_msg;
    MessageFn _update_msg;
    ProgressFn _tx_progress;
    MessageFn _module_output;
    Environment _env;
    std::unique_ptr<SerialPort> _serial_port;
    std::unique_ptr<ByteLink> _link;  // when set, the port the client talks over
    std::stop_token _stop;
    tandrel::logging::Logger _logger;
    RetryFn _retry;
};

// Reads the rest of the bootloader's one-line reply to a keep-alive ("Unknown command") until its
// line end or silence, byte by byte so a stop is seen between reads (then CancelledError). A
// module still sending after KEEP_ALIVE_REPLY_MAX bytes or KEEP_ALIVE_REPLY_WAIT is not answering
// it: DeviceError.
inline constexpr std::size_t KEEP_ALIVE_REPLY_MAX = 4096;
inline constexpr std::chrono::milliseconds KEEP_ALIVE_REPLY_WAIT{2000};
void settle_keep_alive_reply(SerialPort& port, const std::stop_token& stop);

}  // namespace tandrel::device
