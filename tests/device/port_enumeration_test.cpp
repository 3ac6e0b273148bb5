/*
 * Checks port listing against file trees and JSON files built in temporary folders, so no hardware
 * is needed. The sysfs tests grow a small device tree through SysfsFixture, point a
 * SysfsPortLister at its root and compare the PortInfo values that come back. The virtual port
 * tests put registrations in a folder, written by hand or by a live VirtualPortRegistration, and
 * read them back through VirtualPortLister. The last test reaches both sources through
 * system_port_lister(), steered by environment variables. Umask and environment belong to the
 * whole process, so tests that change them affect whatever runs beside them.
 */
#include "tools/device/port_enumeration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "tests/support/process_runner.h"

namespace fs = std::filesystem;
using tandrel::device::PortInfo;
using tandrel::test::TempDir;

namespace tandrel::device {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in PortInfo's own
// namespace. IDs come out in decimal: 0x0403 shows as 1027 in a failure message.
void PrintTo(const PortInfo& p, std::ostream* os) {
    *os << p.device << " " << (p.vid ? std::to_string(*p.vid) : "-") << ":"
        << (p.pid ? std::to_string(*p.pid) : "-") << " " << p.location.value_or("-");
}
}  // namespace tandrel::device

namespace {

// Makes the parent folders first, since ofstream creates none. The unnamed stream closes at the
// end of its statement, so the text can be read back at once, and a second write to the same path
// replaces the first.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Builds a sysfs-like tree as the kernel lays it out: every class/tty entry is a link to the tty's
// own folder under devices/, which holds a relative "device" link to the port's device when there
// is one (virtual terminals have none).
class SysfsFixture {
  public:
    SysfsFixture() : root(_dir.path()) {
        fs::create_directories(root / "bus/usb");
        fs::create_directories(root / "bus/usb-serial");
        fs::create_directories(root / "bus/pnp");
        fs::create_directories(root / "bus/platform");
        fs::create_directories(root / "bus/serial-base");
        fs::create_directories(root / "class/tty");
    }

    // `dev` is the path below usb1 with its hubs, such as "1-1/1-1.2". The IDs are hexadecimal
    // text ending in a line feed: "0403" is expected back as 0x0403.
    void usb_device(const std::string& dev, const std::string& vid, const std::string& pid) {
        auto d = root / "devices/pci0000:00/usb1" / dev;
        write_file(d / "idVendor", vid + "\n");
        write_file(d / "idProduct", pid + "\n");
    }
    // FTDI-style: tty under a usb-serial port device under the interface.
    void usb_serial(const std::string& tty, const std::string& dev, const std::string& intf) {
        // The port folder sits one level below the interface, as in 1-1.2/1-1.2:1.0/ttyUSB0. The
        // lister therefore has to climb two levels from the tty's device to reach the ID files.
        auto port = root / "devices/pci0000:00/usb1" / dev / intf / tty;
        fs::create_directories(port);
        link_subsystem(port, "usb-serial");
        link_tty(tty, port);
    }
    // CDC-ACM-style: tty directly under the interface.
    void usb_acm(const std::string& tty, const std::string& dev, const std::string& intf) {
        // Here the interface itself is the tty's device, so the ID files are one level up, not two
        // as for usb_serial.
        auto i = root / "devices/pci0000:00/usb1" / dev / intf;
        fs::create_directories(i);
        link_subsystem(i, "usb");
        link_tty(tty, i);
    }
    void plain(const std::string& tty, const std::string& devpath, const std::string& subsystem) {
        auto d = root / "devices" / devpath;
        fs::create_directories(d);
        link_subsystem(d, subsystem);
        link_tty(tty, d);
    }
    // Goes straight to class_entry and skips link_tty, which is what leaves the "device" link out.
    void no_device(const std::string& tty) { class_entry(tty, root / "devices/virtual/tty" / tty); }
    // `dir` must exist and have no "subsystem" link yet; creating the link throws otherwise. The
    // target is relative to `dir`, because a relative link is resolved from the folder that holds
    // it.
    void link_subsystem(const fs::path& dir, const std::string& subsystem) {
        fs::create_directory_symlink(fs::relative(root / "bus" / subsystem, dir),
                                     dir / "subsystem");
    }
    void link_tty(const std::string& tty, const fs::path& device) {
        auto t = device / "tty" / tty;
        // Must come before the "device" link: class_entry creates the folder `t` that the link is
        // placed in.
        class_entry(tty, t);
        fs::create_directory_symlink(fs::relative(device, t), t / "device");
    }
    void class_entry(const std::string& tty, const fs::path& tty_dir) {
        fs::create_directories(tty_dir);
        // For ttyS0 on pnp0/00:00 the link reads ../../devices/pnp0/00:00/tty/ttyS0, counted from
        // class/tty.
        fs::create_directory_symlink(fs::relative(tty_dir, root / "class/tty"),
                                     root / "class/tty" / tty);
    }

  private:
    // Has to stay declared above `root`: members are initialised in declaration order, and `root`
    // takes its value from this folder's path.
    TempDir _dir{"tandrel-sysfs"};

  public:
    fs::path root;
};

TEST(SysfsPortLister, ListsUsbAndPlainPortsWithIdsAndLocation) {
    SysfsFixture fx;
    fx.usb_device("1-1/1-1.2", "0403", "6001");
    fx.usb_serial("ttyUSB0", "1-1/1-1.2", "1-1.2:1.0");
    fx.usb_device("1-1/1-1.4", "2fe3", "7a3c");
    // One USB device with four interfaces gives four ports with equal IDs, told apart by location,
    // 1-1.4:1.0 to 1-1.4:1.3.
    for (int i = 0; i < 4; ++i) {
        fx.usb_acm("ttyACM" + std::to_string(i), "1-1/1-1.4", "1-1.4:1." + std::to_string(i));
    }
    fx.plain("ttyS0", "pnp0/00:00", "pnp");
    fx.plain("ttyS1", "platform/serial8250", "platform");  // phantom legacy slot
    fx.plain("ttyS2", "pnp0/00:01", "pnp");
    // This port and ttyS3 both have the subsystem "serial-base", yet this one is expected and
    // ttyS3 is not. What differs is the hardware above them, pnp here and platform/serial8250
    // there, so the nearest subsystem alone cannot decide.
    fx.plain("ttyS2-base", "pnp0/00:01/00:01:0/00:01:0.0", "serial-base");
    fx.plain("ttyS3", "platform/serial8250/serial8250:0/serial8250:0.3", "serial-base");
    // Gives the level between ttyS3 and serial8250 its own subsystem link. It relies on the ttyS3
    // call having created that folder.
    fx.link_subsystem(fx.root / "devices/platform/serial8250/serial8250:0", "serial-base");
    fx.no_device("tty0");
    fx.no_device("console");

    auto ports = tandrel::device::SysfsPortLister(fx.root, "/dev").list_ports();
    std::vector<PortInfo> expected = {
        {"/dev/ttyACM0", 0x2FE3, 0x7A3C, "1-1.4:1.0"},
        {"/dev/ttyACM1", 0x2FE3, 0x7A3C, "1-1.4:1.1"},
        {"/dev/ttyACM2", 0x2FE3, 0x7A3C, "1-1.4:1.2"},
        {"/dev/ttyACM3", 0x2FE3, 0x7A3C, "1-1.4:1.3"},
        {"/dev/ttyS0", std::nullopt, std::nullopt, std::nullopt},
        {"/dev/ttyS2", std::nullopt, std::nullopt, std::nullopt},
        {"/dev/ttyS2-base", std::nullopt, std::nullopt, std::nullopt},
        {"/dev/ttyUSB0", 0x0403, 0x6001, "1-1.2:1.0"},
    };
    // Checks order as well as content. ttyS1, ttyS3, tty0 and console must be absent.
    EXPECT_EQ(ports, expected);
}

// The kernel numbers a USB device anew each time it is plugged in: a kit swapped for another at
// the same path and location is told apart by it.
TEST(SysfsPortLister, AUsbPortSaysWhichPluggingItIs) {
    SysfsFixture fx;
    fx.usb_device("1-1/1-1.2", "0403", "6001");
    fx.usb_serial("ttyUSB0", "1-1/1-1.2", "1-1.2:1.0");
    fx.plain("ttyS0", "pnp0/00:00", "pnp");
    const auto devnum = fx.root / "devices/pci0000:00/usb1/1-1/1-1.2/devnum";
    write_file(devnum, "7\n");
    auto ports = tandrel::device::SysfsPortLister(fx.root, "/dev").list_ports();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].plug_id, "");  // ttyS0: no USB device behind it
    EXPECT_EQ(ports[1].plug_id, "usb-7");
    // Rewrites just the device number, so IDs, name and location stay the same and plug_id is the
    // one thing that can differ.
    write_file(devnum, "8\n");
    const auto again = tandrel::device::SysfsPortLister(fx.root, "/dev").list_ports();
    EXPECT_EQ(again[1].plug_id, "usb-8");
    // Equality leaves plug_id out, so code that must notice a swapped device has to compare
    // plug_id itself.
    EXPECT_EQ(again[1], ports[1]);  // the same port, another plugging
}

TEST(SysfsPortLister, NaturalOrderAndMissingTreeGivesNoPorts) {
    SysfsFixture fx;
    // Added out of order on purpose. Plain text order would put ttyS10 before ttyS2; the digits
    // have to be compared as a number.
    for (const char* t : {"ttyS10", "ttyS2", "ttyS1"}) fx.plain(t, std::string("pnp0/") + t, "pnp");
    auto ports = tandrel::device::SysfsPortLister(fx.root).list_ports();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].device, "/dev/ttyS1");
    EXPECT_EQ(ports[1].device, "/dev/ttyS2");
    EXPECT_EQ(ports[2].device, "/dev/ttyS10");
    // A root that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(tandrel::device::SysfsPortLister(fx.root / "absent").list_ports().empty());
}

TEST(VirtualPortLister, RegistrationPlugsAndUnplugs) {
    const TempDir dir_folder{"tandrel-enum"};
    const fs::path dir = dir_folder.path();
    auto dev = dir / "ttySIM0";
    // An empty regular file stands in for the device node; the entry needs a path that exists to
    // be listed.
    write_file(dev, "");
    // Made before the registration and used again after it has ended, so it must read the folder
    // anew on each call.
    tandrel::device::VirtualPortLister lister(dir);
    {
        // The registration lasts as long as this object; leaving the block takes the port off the
        // list.
        tandrel::device::VirtualPortRegistration reg(dir,
                                                     {dev.string(), 0x0403, 0x6001, "1-9:1.0"});
        auto ports = lister.list_ports();
        ASSERT_EQ(ports.size(), 1u);
        EXPECT_EQ(ports[0], (PortInfo{dev.string(), 0x0403, 0x6001, "1-9:1.0"}));
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        // The folder was there before the registration, which must leave it closed to group and
        // others.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    EXPECT_TRUE(lister.list_ports().empty());
}

// Each unusable file fails for its own reason, and none of them may stop ok.json from being
// listed.
TEST(VirtualPortLister, SkipsGoneDevicesAndMalformedFiles) {
    const TempDir dir_folder{"tandrel-enum"};
    const fs::path dir = dir_folder.path();
    auto dev = dir / "ttySIM1";
    write_file(dev, "");
    write_file(dir / "gone.json",
               R"({"device": "/dev/does-not-exist-42", "vid": 1027, "pid": 24577})");
    write_file(dir / "bad.json", R"({"device": )");
    write_file(dir / "badvid.json", R"({"device": ")" + dev.string() + R"(", "vid": "x"})");
    // A USB ID has 16 bits, so 65535 is the highest. Cut to 16 bits, 70000 would pass as 4464.
    write_file(dir / "range.json", R"({"device": ")" + dev.string() + R"(", "vid": 70000})");
    // Not cut to VID 1.
    write_file(dir / "wrap.json", R"({"device": ")" + dev.string() + R"(", "vid": 4294967297})");
    // An explicit null counts the same as a field left out, so vid, pid and location all come back
    // empty.
    write_file(dir / "ok.json",
               R"({"device": ")" + dev.string() + R"(", "vid": null, "location": null})");
    write_file(dir / "notes.txt", "ignored");
    // Owner killed without unregistering: pid 2^22+1 is above Linux's pid limit, so never alive.
    write_file(dir / "stale.json",
               R"({"device": ")" + dev.string() + R"(", "owner_pid": 4194305})");
    auto ports = tandrel::device::VirtualPortLister(dir).list_ports();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0], (PortInfo{dev.string(), std::nullopt, std::nullopt, std::nullopt}));
}

// Numbers are checked before they are converted: nothing out of range is listed as another ID.
TEST(VirtualPortLister, RegistrationNumbersOutOfRangeAreRefused) {
    // A bad vid or pid refuses the whole registration, while an owner_pid that cannot be a process
    // ID (-4, 1e300, or 2^63, one past the largest long long) merely reads as no owner. `error` is
    // a piece of the expected exception text, not all of it.
    struct Case {
        const char* text;
        const char* error;  // empty: read
        std::optional<int> vid;
        std::optional<long long> owner;
    } cases[] = {
        {R"({"device": "/dev/x", "vid": 1027, "pid": 24577, "owner_pid": 12})", "", 1027, 12},
        {R"({"device": "/dev/x", "vid": 65535})", "", 65535, {}},
        {R"({"device": "/dev/x", "vid": 0, "owner_pid": 1e300})", "", 0, {}},
        {R"({"device": "/dev/x", "owner_pid": -4})", "", {}, {}},
        {R"({"device": "/dev/x", "owner_pid": 9223372036854775808})", "", {}, {}},
        {R"({"device": "/dev/x", "vid": 4294967297})", "\"vid\"", {}, {}},
        {R"({"device": "/dev/x", "pid": 1e10})", "\"pid\"", {}, {}},
        {R"({"device": "/dev/x", "pid": 1027.5})", "\"pid\"", {}, {}},
        {R"({"device": "/dev/x", "vid": -1})", "\"vid\"", {}, {}},
        {R"({"device": "/dev/x", "vid": 18446744073709551615})", "\"vid\"", {}, {}},
        {R"({"device": "/dev/x", "vid": 1e400})", "not JSON", {}, {}},
        {R"({"device": 7})", "\"device\"", {}, {}},
        {R"({"device": "/dev/x\u0000y"})", "NUL", {}, {}},
        {R"({"device": "/dev/x", "location": 3})", "\"location\"", {}, {}},
        {R"([1])", "JSON object", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (*c.error == 0) {
            const auto r = tandrel::device::parse_port_registration(c.text);
            EXPECT_EQ(r.port.device, "/dev/x");
            EXPECT_EQ(r.port.vid, c.vid);
            EXPECT_EQ(r.owner_pid, c.owner);
            continue;
        }
        try {
            tandrel::device::parse_port_registration(c.text);
            // Reached when nothing was thrown. It records the failure and lets the loop go on to
            // the next case; an exception of another type would leave the loop and fail the test.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(VirtualPortLister, OnlyRegularFilesOfSaneSizeAreRead) {
    const TempDir dir_folder{"tandrel-enum"};
    const fs::path dir = dir_folder.path();
    auto dev = dir / "ttySIM3";
    write_file(dev, "");
    const std::string good = R"({"device": ")" + dev.string() + R"(", "vid": 1027, "pid": 24577})";
    write_file(dir / "real.json", good);
    fs::create_symlink(dir / "real.json", dir / "link.json");  // a link to a registration counts
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.json");
    // Reading this to its end would never finish, so the check has to look at what the link leads
    // to and not just at the name.
    fs::create_symlink("/dev/zero", dir / "zero.json");
    // JSON allows leading spaces, so this 1 MiB file would parse correctly. Size is the sole
    // reason to skip it.
    write_file(dir / "huge.json", std::string(1 << 20, ' ') + good);

    // A blocked open of the FIFO would never return; if it does block, open the writing end so
    // the listing finishes and the test can report it instead of hanging.
    auto listing = std::async(std::launch::async,
                              [&] { return tandrel::device::VirtualPortLister(dir).list_ports(); });
    if (listing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "listing blocked on a FIFO";
        // Opening the writing end releases a reader stuck in open(), and closing it gives that
        // reader end of file. Without this, get() below would wait forever.
        int fd = ::open((dir / "fifo.json").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    auto ports = listing.get();
    const PortInfo sim{dev.string(), 0x0403, 0x6001, std::nullopt};
    // The same port twice: once from real.json and once through link.json. Entries naming one
    // device are not merged.
    EXPECT_EQ(ports, (std::vector<PortInfo>{sim, sim}));
}

TEST(VirtualPortLister, FoldersMadeForARegistrationArePrivate) {
    const TempDir dir_folder{"tandrel-enum"};
    const fs::path dir = dir_folder.path();
    const fs::path folder = dir / "tandrel-x" / "ports";  // as the fallback under /tmp
    auto dev = dir / "ttySIM4";
    write_file(dev, "");
    ::umask(022);
    {
        tandrel::device::VirtualPortRegistration reg(folder, {dev.string(), 1, 2, std::nullopt});
        // Neither level existed before, so both were made by the registration. Under the umask of
        // 022, default modes would give 0755 for folders and 0644 for the file, so the private
        // modes must be asked for explicitly.
        for (const fs::path& made : {folder.parent_path(), folder}) {
            struct stat st {};
            ASSERT_EQ(::stat(made.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
        }
        struct stat st {};
        ASSERT_EQ(::stat(reg.file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// Another user's folder (made first in /tmp) or one shared with others is neither read nor
// registered in.
TEST(VirtualPortLister, FoldersOfOtherUsersOrSharedWithThemAreRefused) {
    const TempDir dir_folder{"tandrel-enum"};
    const fs::path dir = dir_folder.path();
    auto dev = dir / "ttySIM5";
    write_file(dev, "");
    const std::string good = R"({"device": ")" + dev.string() + R"(", "vid": 1027, "pid": 24577})";
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    write_file(shared / "a.json", good);
    ::chmod(shared.c_str(), 0777);
    EXPECT_TRUE(tandrel::device::VirtualPortLister(shared).list_ports().empty());
    // A sub-folder of ours inside a folder others may write: they could swap it.
    fs::create_directory(shared / "ports");
    ::chmod((shared / "ports").c_str(), 0700);
    write_file(shared / "ports" / "a.json", good);
    // The sub-folder itself is 0700; the refusal comes from its parent, which is still 0777.
    EXPECT_TRUE(tandrel::device::VirtualPortLister(shared / "ports").list_ports().empty());
    // Registering reports the refusal by throwing, whereas listing the same folder quietly gives
    // no ports.
    EXPECT_THROW(
        tandrel::device::VirtualPortRegistration(shared / "ports", {dev.string(), 1, 2, {}}),
        std::runtime_error);

    if (::geteuid() == 0) {
        // Only root can make a folder that belongs to someone else.
        const fs::path theirs = dir / "theirs";
        fs::create_directory(theirs);
        write_file(theirs / "a.json", good);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(tandrel::device::VirtualPortLister(theirs).list_ports().empty());
        EXPECT_THROW(tandrel::device::VirtualPortRegistration(theirs, {dev.string(), 1, 2, {}}),
                     std::runtime_error);
        // The folder goes back to root first, so that the file's foreign owner is the one
        // remaining reason for an empty list. A file's owner is thus checked apart from its
        // folder's.
        ASSERT_EQ(::chown(theirs.c_str(), 0, 0), 0);
        ASSERT_EQ(::chown((theirs / "a.json").c_str(), 65534, 65534), 0);
        EXPECT_TRUE(tandrel::device::VirtualPortLister(theirs).list_ports().empty());
    }
}

TEST(PortListing, SystemListerReadsTheFolderNamedByTheEnvironment) {
    const TempDir dir_folder{"tandrel-enum"};
    const fs::path dir = dir_folder.path();
    // Left empty and used as the sysfs root, so the real serial ports of the machine running the
    // test cannot add to the count.
    const TempDir sysfs_folder{"tandrel-enum"};
    const fs::path sysfs = sysfs_folder.path();
    auto dev = dir / "ttySIM2";
    write_file(dev, "");
    ::setenv("TANDREL_VIRTUAL_PORTS", dir.c_str(), 1);
    ::setenv("TANDREL_SYSFS_ROOT", sysfs.c_str(), 1);
    // Reads the variable set just above, so the variables must be in place before the folder or
    // the system lister is asked for.
    EXPECT_EQ(tandrel::device::virtual_ports_folder(), dir);
    tandrel::device::VirtualPortRegistration reg(dir, {dev.string(), 0x2FE3, 0x7A3C, "3-1:1.0"});
    auto ports = tandrel::device::system_port_lister()->list_ports();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].device, dev.string());
    ::unsetenv("TANDREL_VIRTUAL_PORTS");
    ::unsetenv("TANDREL_SYSFS_ROOT");
}

}  // namespace
