#include "tools/device/serial_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tools/device/errors.h"

using tandrel::device::SerialError;
using tandrel::device::SerialPort;
using namespace std::chrono_literals;

namespace {

// The far end of a pseudo-terminal: what a device would see.
class Pty {
  public:
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            throw std::runtime_error("no pty");
        }
        path = ::ptsname(master);
    }
    ~Pty() { close_master(); }
    void send(std::string_view s) {
        ASSERT_EQ(::write(master, s.data(), s.size()), (ssize_t)s.size());
    }
    std::string receive(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::read(master, out.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }
    void close_master() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    int master = -1;
    std::string path;
};

std::string text(const std::vector<std::uint8_t>& v) {
    return {v.begin(), v.end()};
}

TEST(SerialPort, MissingPortFailsWithItsNameAndEnoent) {
    SerialPort port;
    try {
        port.open("/dev/tandrel-no-such-port", 115200);
        FAIL() << "opened a missing port";
    } catch (const SerialError& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to open /dev/tandrel-no-such-port\nNo such port: nothing is plugged "
                     "in under this name. Plug the device in, or choose the port it shows under "
                     "now.\n");
        EXPECT_EQ(e.error_number(), ENOENT);
    }
    EXPECT_FALSE(port.is_open());
}

// The first line stays as scripts know it; the second says why and what to do.
TEST(SerialPort, OpenFailuresSayWhyAndWhatToDo) {
    struct Case {
        int error_number;
        const char* says;
    };
    const Case cases[] = {
        {ENOENT, "No such port: "},
        {ENODEV, "No such port: "},
        {EACCES, "dialout group (sudo usermod -aG dialout $USER)"},
        {EPERM, "dialout group"},
        {EBUSY, "The port is busy: another program has it open."},
        {EIO, "Input/output error. Check the cable and the device"},
    };
    for (const Case& c : cases) {
        const std::string text = tandrel::device::open_failure_text("/dev/ttyUSB0", c.error_number);
        EXPECT_EQ(text.rfind("Failed to open /dev/ttyUSB0\n", 0), 0u) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
        EXPECT_EQ(text.back(), '\n');
    }
}

// Another program holding the port (TIOCEXCL) is named as such. Root may open it regardless.
TEST(SerialPort, APortHeldByAnotherProgramSaysItIsBusy) {
    if (::geteuid() == 0) GTEST_SKIP() << "root opens exclusive ports";
    Pty pty;
    SerialPort holder;
    holder.open(pty.path, 115200);
    SerialPort second;
    try {
        second.open(pty.path, 115200);
        FAIL() << "opened a port held by another";
    } catch (const SerialError& e) {
        EXPECT_EQ(e.error_number(), EBUSY);
        EXPECT_NE(std::string(e.what()).find("The port is busy"), std::string::npos) << e.what();
    }
}

TEST(SerialPort, LineReadEndsAtLineFeedOrAfterTheTimeout) {
    Pty pty;
    SerialPort port;
    port.open(pty.path, 115200);
    EXPECT_FALSE(port.low_latency());  // a pty has no latency timer
    pty.send("Bootloader 1.0\r\npartial");
    EXPECT_EQ(text(port.read_line()), "Bootloader 1.0\r\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(text(port.read_line()), "partial");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    EXPECT_EQ(text(port.read_line()), "");  // silence
}

TEST(SerialPort, LineReadKeepsWaitingWhileBytesKeepComing) {
    Pty pty;
    SerialPort port;
    port.open(pty.path, 9600);
    port.set_read_timeout(300ms);
    std::thread feeder([&] {
        for (char c : std::string("slow line\n")) {
            pty.send(std::string(1, c));
            std::this_thread::sleep_for(50ms);
        }
    });
    EXPECT_EQ(text(port.read_line()), "slow line\n");
    feeder.join();
}

TEST(SerialPort, ReadWriteAvailableAndDiscard) {
    Pty pty;
    SerialPort port;
    port.open(pty.path, 921600);
    port.write(std::string_view("U"));
    port.flush();
    EXPECT_EQ(pty.receive(1), "U");

    pty.send("\x06\x15");
    EXPECT_EQ(text(port.read(1)), "\x06");
    port.set_read_timeout(100ms);
    EXPECT_EQ(text(port.read(4)), "\x15");  // fewer than asked once the time-out passes

    EXPECT_TRUE(port.read_available().empty());
    pty.send("stale");
    std::this_thread::sleep_for(50ms);  // let the pty deliver before discarding
    port.reset_input_buffer();
    pty.send("fresh\n");
    EXPECT_EQ(text(port.read_line()), "fresh\n");
    pty.send("abc");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(text(port.read_available()), "abc");
}

TEST(SerialPort, CloseFromAnotherThreadEndsABlockedRead) {
    Pty pty;
    SerialPort port;
    port.open(pty.path, 115200);
    port.set_read_timeout(60s);
    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        port.close();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(port.read_line(), SerialError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    closer.join();
    EXPECT_FALSE(port.is_open());
    EXPECT_THROW(port.write(std::string_view("x")), SerialError);
    port.close();  // twice is harmless
}

TEST(SerialPort, CloseDuringReadThenStateAndReopenFromTheReadingThread) {
    Pty pty;
    SerialPort port;
    port.open(pty.path, 115200);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        port.set_read_timeout(60s);
        std::atomic<bool> reading{false};
        std::thread closer([&] {
            while (!reading.load()) std::this_thread::yield();
            port.close();
        });
        reading = true;
        // The reader looks at the port's state while the closer may still be finishing.
        EXPECT_THROW(port.read_line(), SerialError);
        EXPECT_FALSE(port.is_open());
        closer.join();

        // A reopened port starts fresh: the earlier close does not end its reads.
        port.open(pty.path, 115200);
        port.set_read_timeout(50ms);
        EXPECT_TRUE(port.read_line().empty());
        pty.send("still here\n");
        EXPECT_EQ(text(port.read_line()), "still here\n");
    }
}

TEST(SerialPort, UnpluggedDeviceIsASerialErrorNotSilence) {
    Pty pty;
    SerialPort port;
    port.open(pty.path, 115200);
    pty.send("last words\n");
    EXPECT_EQ(text(port.read_line()), "last words\n");
    pty.close_master();
    EXPECT_THROW(port.read_line(), SerialError);
    EXPECT_THROW(port.read(1), SerialError);
}

// Whether the tty still refuses new opens by non-root users. Root is never refused, so there the
// flag itself is the thing to look at; anyone else gets EBUSY.
bool tty_is_exclusive(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EBUSY) return true;
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    int excl = 0;
    int r = ::ioctl(fd, TIOCGEXCL, &excl);
    ::close(fd);
    if (r != 0) throw std::runtime_error("TIOCGEXCL failed");
    return excl != 0;
}

TEST(SerialPort, ExclusiveWhileOpenReleasedAfterClose) {
    Pty pty;  // the far side stays open throughout, as a simulator's does
    SerialPort port;
    port.open(pty.path, 115200);
    EXPECT_TRUE(tty_is_exclusive(pty.path));
    port.close();
    EXPECT_FALSE(tty_is_exclusive(pty.path));

    // The destructor and a reopen of the same port go through the same release.
    {
        SerialPort other;
        other.open(pty.path, 115200);
        other.close();
        other.open(pty.path, 9600);  // as a non-root user this was EBUSY
        EXPECT_TRUE(other.is_open());
    }
    EXPECT_FALSE(tty_is_exclusive(pty.path));
}

TEST(SerialPort, UncommonBaudRatesOpen) {
    Pty pty;
    SerialPort port;
    port.open(pty.path, 250000);
    EXPECT_EQ(port.baudrate(), 250000u);
}

}  // namespace
