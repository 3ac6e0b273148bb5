/*
 * Checks how serial ports are matched with a catalogue of USB devices, how a port map turns into
 * JSON, and how the client waits for a newly plugged port. A fake lister stands in for the
 * hardware, with a hook that can change the list at a chosen listing. Two parameterized tables
 * cover the matching, one through the client down to the exact JSON text, the other through the
 * free functions by comparing entry pointers. The hot-plug tests script arrivals and removals by
 * listing number.
 */
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tools/device/module_update.h"

using namespace tandrel::device;

namespace {

// The list is kept between calls and the hook edits it in place, so a port pushed at one listing
// is still there at the next. Members are mutable because list_ports() is const.
class FakeLister : public PortLister {
  public:
    explicit FakeLister(std::vector<PortInfo> ports) : _ports(std::move(ports)) {}
    std::vector<PortInfo> list_ports() const override {
        // The lock is held while the hook runs, so a hook that lists ports again would deadlock.
        std::lock_guard lock(_m);
        ++calls;
        if (on_list) on_list(calls, _ports);
        return _ports;
    }
    mutable std::function<void(int, std::vector<PortInfo>&)> on_list;
    mutable int calls = 0;

  private:
    mutable std::mutex _m;
    mutable std::vector<PortInfo> _ports;
};

// `os` selects the naming rules, so the macOS cases don't need a Mac. `connect` receives the
// progress text of the wait; the other callbacks stay null.
ZentrikModuleUpdate make_client(std::shared_ptr<PortLister> lister, std::string os = "Linux",
                                ZentrikModuleUpdate::MessageFn connect = nullptr) {
    ModuleUpdateEnvironment env;
    env.ports = std::move(lister);
    env.os_name = std::move(os);
    env.timing.port_poll = std::chrono::milliseconds(5);
    return ZentrikModuleUpdate(std::move(connect), nullptr, nullptr, nullptr, std::move(env));
}

const PortInfo KIT{"/dev/ttyUSB0", 0x0403, 0x6001, "1-1.2:1.0"};
// All interfaces of the device share VID and PID and differ in the digits after the location's
// last dot: corvane(3) is /dev/ttyACM3 at 1-1.4:1.3. A given `dev` replaces the name but not the
// location.
PortInfo corvane(int intf, std::string dev = "") {
    if (dev.empty()) dev = "/dev/ttyACM" + std::to_string(intf);
    return {dev, 0x2FE3, 0x7A3C, "1-1.4:1." + std::to_string(intf)};
}

struct MatchCase {
    // Holds free text with spaces, so it is printed in failures and not used as the test name.
    const char* what;
    std::string os;
    std::vector<PortInfo> ports;
    std::string json;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.what;
}

class Matching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Matching, DeviceMapText) {
    const auto& c = GetParam();
    auto client = make_client(std::make_shared<FakeLister>(c.ports), c.os);
    EXPECT_EQ(device_map_json(client.get_ports()), c.json) << c.what;
}

const std::string KIT_ENTRY =
    R"({"DisplayName": "Zentrik Module", "VID": 1027, "PID": 24577, "ChipType": "Module", "interfaceNum": null})";
// 12259 is 0x2FE3 and 31292 is 0x7A3C, the ids that corvane() gives. The BLE entry below has the
// same pair; interface 0 or 3 tells them apart.
const std::string MM_ENTRY =
    R"({"DisplayName": "Zentrik Corvane Module", "VID": 12259, "PID": 31292, "ChipType": "Module", "interfaceNum": 0})";
const std::string BT_ENTRY =
    R"({"DisplayName": "Zentrik Corvane BLE Adapter", "VID": 12259, "PID": 31292, "ChipType": "BLE", "interfaceNum": 3})";
// The values come from the catalogue entry, not from the port: /dev/ttyUSB7 has a VID of its own
// and still prints null.
const std::string UNKNOWN_ENTRY =
    R"({"DisplayName": "Unknown", "VID": null, "PID": null, "ChipType": null, "interfaceNum": null})";

// On Linux the interface is read from the location, on macOS from the last character of the name,
// less one: usbmodem1 gives 0 and is the module, usbmodem4 gives 3 and is the BLE adapter,
// usbmodem0 gives -1 and matches nothing. A last character that isn't a digit counts as 0. Without
// a location, usbmodem4 stays unknown although its digit fits.
INSTANTIATE_TEST_SUITE_P(
    Catalogue, Matching,
    ::testing::Values(
        MatchCase{"no ports", "Linux", {}, "{}"},
        MatchCase{"kit", "Linux", {KIT}, R"({"/dev/ttyUSB0": )" + KIT_ENTRY + "}"},
        MatchCase{
            "kit on interface 3 and without location",
            "Linux",
            {{"/dev/ttyUSB3", 0x0403, 0x6011, "1-1.2:1.3"},
             {"/dev/ttyUSB4", 0x0403, 0x6015, std::nullopt}},
            R"({"/dev/ttyUSB3": {"DisplayName": "Zentrik Module", "VID": 1027, "PID": 24593, "ChipType": "Module", "interfaceNum": null}, )"
            R"("/dev/ttyUSB4": {"DisplayName": "Zentrik Module", "VID": 1027, "PID": 24597, "ChipType": "Module", "interfaceNum": null}})"},
        MatchCase{"composite interfaces 0-3",
                  "Linux",
                  {corvane(0), corvane(1), corvane(2), corvane(3)},
                  R"({"/dev/ttyACM0": )" + MM_ENTRY + R"(, "/dev/ttyACM1": )" + UNKNOWN_ENTRY +
                      R"(, "/dev/ttyACM2": )" + UNKNOWN_ENTRY + R"(, "/dev/ttyACM3": )" + BT_ENTRY +
                      "}"},
        MatchCase{"composite without location counts as interface 0",
                  "Linux",
                  {{"/dev/ttyACM9", 0x2FE3, 0x7A3C, std::nullopt}},
                  R"({"/dev/ttyACM9": )" + MM_ENTRY + "}"},
        MatchCase{"non-numeric interface part reads as 0",
                  "Linux",
                  {{"/dev/ttyACM8", 0x2FE3, 0x7A3C, "1-1.4:1.x"}},
                  R"({"/dev/ttyACM8": )" + MM_ENTRY + "}"},
        MatchCase{"macOS: trailing digit minus one, 0 gives -1",
                  "Darwin",
                  {corvane(0, "/dev/cu.usbmodem1"),
                   corvane(0, "/dev/cu.usbmodem4"),
                   corvane(3, "/dev/cu.usbmodem0"),
                   {"/dev/cu.usbmodemX", 0x2FE3, 0x7A3C, std::nullopt}},
                  R"({"/dev/cu.usbmodem1": )" + MM_ENTRY + R"(, "/dev/cu.usbmodem4": )" + BT_ENTRY +
                      R"(, "/dev/cu.usbmodem0": )" + UNKNOWN_ENTRY + R"(, "/dev/cu.usbmodemX": )" +
                      MM_ENTRY + "}"},
        MatchCase{"macOS: no location matches only interface 0",
                  "Darwin",
                  {{"/dev/cu.usbmodem4", 0x2FE3, 0x7A3C, std::nullopt}},
                  R"({"/dev/cu.usbmodem4": )" + UNKNOWN_ENTRY + "}"},
        MatchCase{
            "non-USB port and unknown USB device",
            "Linux",
            {{"/dev/ttyS0", std::nullopt, std::nullopt, std::nullopt},
             {"/dev/ttyUSB7", 0x1234, 0x6001, "1-3:1.0"}},
            R"({"/dev/ttyS0": )" + UNKNOWN_ENTRY + R"(, "/dev/ttyUSB7": )" + UNKNOWN_ENTRY + "}"}));

// The catalogue alone, without a client or a port lister: one port in, its entry out.
struct EntryCase {
    const char* what;
    std::string os;
    PortInfo port;
    // Compared by address, so the expected entry must be the catalogue's own object and not an
    // equal copy.
    const ZentrikUSBDevice* entry;
    DeviceList among = ALL_DEVICES;
};

void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.what;
}

class PortEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(PortEntry, MatchesWithoutAClient) {
    const auto& c = GetParam();
    EXPECT_EQ(catalogue_entry(c.port, c.os, c.among), c.entry) << c.what;
    // A port map built from the same listing says the same.
    const PortMap map = match_ports({c.port}, c.os, {}, c.among);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].second, c.entry) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, PortEntry,
    ::testing::Values(
        EntryCase{"kit, any interface", "Linux", {"/dev/ttyUSB1", 0x0403, 0x6010, "1-2:1.1"},
                  &DEV_MODULE_B},
        EntryCase{"Corvane module interface", "Linux", corvane(0), &DEV_CORVANE_MM},
        EntryCase{"Corvane BLE interface", "Linux", corvane(3), &DEV_CORVANE_BT},
        EntryCase{"Corvane's other interfaces", "Linux", corvane(2), &DEV_UNKNOWN},
        EntryCase{"macOS: BLE interface needs a location", "Darwin",
                  {"/dev/cu.usbmodem4", 0x2FE3, 0x7A3C, std::nullopt}, &DEV_UNKNOWN},
        EntryCase{"interface past the last dot only", "Linux",
                  {"/dev/ttyACM5", 0x2FE3, 0x7A3C, "1-1.3"}, &DEV_CORVANE_BT},
        EntryCase{"no USB identity", "Linux", {"/dev/ttyS0", std::nullopt, std::nullopt, "1-1:1.0"},
                  &DEV_UNKNOWN},
        EntryCase{"VID of the maker, unknown PID", "Linux", {"/dev/ttyUSB2", 0x0403, 0x6002, "1-1:1.0"},
                  &DEV_UNKNOWN},
        EntryCase{"macOS: name's digit 4 is interface 3", "Darwin",
                  {"/dev/cu.usbmodem4", 0x2FE3, 0x7A3C, "ignored:1.0"}, &DEV_CORVANE_BT},
        EntryCase{"macOS: location is not read", "Darwin",
                  {"/dev/cu.usbmodem1", 0x2FE3, 0x7A3C, "1-1.4:1.3"}, &DEV_CORVANE_MM},
        EntryCase{"only the entries asked about", "Linux", corvane(0), &DEV_UNKNOWN, DEV_KITS}));

// The whole number after the last dot counts, so 1.12 gives 12, while an empty or non-numeric part
// gives 0. On macOS usbmodem7 gives 6 even though the location says 3.
TEST(Catalogue, InterfaceNumbers) {
    struct Case {
        std::string os;
        PortInfo port;
        int interface_num;
    };
    for (const Case& c : std::vector<Case>{
             {"Linux", {"/dev/a", 1, 2, "1-1.4:1.3"}, 3},
             {"Linux", {"/dev/a", 1, 2, "1-1.4:1.12"}, 12},
             {"Linux", {"/dev/a", 1, 2, "1-1.4:1.x"}, 0},
             {"Linux", {"/dev/a", 1, 2, "1-1.4:1."}, 0},
             {"Linux", {"/dev/a", 1, 2, "1-1.4:1.1234567890"}, 0},  // too long to be an interface
             {"Linux", {"/dev/a", 1, 2, std::nullopt}, 0},
             {"Darwin", {"/dev/cu.usbmodem7", 1, 2, "1-1.4:1.3"}, 6},
             {"Darwin", {"/dev/cu.usbmodem0", 1, 2, std::nullopt}, -1},
             {"Darwin", {"", 1, 2, std::nullopt}, 0},
         }) {
        EXPECT_EQ(port_interface_num(c.port, c.os), c.interface_num)
            << c.os << " " << c.port.device << " " << c.port.location.value_or("(none)");
    }
}

TEST(DeviceMap, EscapesNonAsciiAndQuotes) {
    ZentrikUSBDevice odd{"Gerät \"1\"", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    PortMap map{{"/dev/ttyÄ", &odd}};
    EXPECT_EQ(
        device_map_json(map),
        R"({"/dev/tty\u00c4": {"DisplayName": "Ger\u00e4t \"1\"", "VID": null, "PID": null, "ChipType": null, "interfaceNum": null}})");
}

TEST(Catalogue, ListsAndEquality) {
    EXPECT_EQ(ALL_DEVICES.size(), 8u);
    EXPECT_EQ(ALL_DEVICES.back(), &DEV_CORVANE_BT);
    EXPECT_EQ(DEV_MODULE_A,
              (ZentrikUSBDevice{"Zentrik Module", "Module", 1027, 24577, std::nullopt}));
    EXPECT_NE(DEV_MODULE_A, DEV_MODULE_B);
    EXPECT_NE(DEV_UNKNOWN,
              (ZentrikUSBDevice{"Unknown", std::nullopt, std::nullopt, std::nullopt, 0}));
}

TEST(Catalogue, IgnoreListAndUsablePorts) {
    auto client = make_client(std::make_shared<FakeLister>(std::vector<PortInfo>{
        corvane(0), corvane(3), KIT, {"/dev/ttyS0", std::nullopt, std::nullopt, std::nullopt}}));
    // Usable leaves out the BLE adapter but keeps /dev/ttyS0, which is unknown.
    EXPECT_EQ(client.get_port_usable(),
              (std::set<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0", "/dev/ttyS0"}));
    // Ignoring an entry removes its ports from the map and keeps the order of the rest, so index 1
    // is the BLE adapter.
    auto no_unknown = client.get_ports({&DEV_UNKNOWN});
    ASSERT_EQ(no_unknown.size(), 3u);
    EXPECT_EQ(no_unknown[1].first, "/dev/ttyACM3");
    // Narrowing the search, in contrast, drops no port, so the indexes follow the listing and the
    // kit stays at 2.
    auto kits_only = client.get_ports({}, DEV_KITS);
    EXPECT_EQ(kits_only[0].second, &DEV_UNKNOWN);  // not asked for, so unknown
    EXPECT_EQ(kits_only[2].second, &DEV_MODULE_A);
    EXPECT_TRUE(client._get_ports_per_usb(DEV_UNKNOWN).empty());
}

TEST(HotPlug, ReturnsTheNewUsablePortAndReportsProgress) {
    auto lister = std::make_shared<FakeLister>(std::vector<PortInfo>{KIT});
    // The composite device arrives on the fourth listing: only its module port is usable.
    lister->on_list = [](int call, std::vector<PortInfo>& ports) {
        // The BLE port goes in first, so a wait that took the first new port would return the
        // wrong one.
        if (call == 4) {
            ports.push_back(corvane(3));
            ports.push_back(corvane(0));
        }
    };
    std::string said;
    auto client = make_client(lister, "Linux", [&](std::string_view t, auto end) {
        said += std::string(t) + (end ? std::string(*end) : "<default>");
    });
    EXPECT_EQ(client.detect_port(), "/dev/ttyACM0");
    EXPECT_EQ(said, "Please connect/reconnect the USB cable ..<default>");
}

TEST(HotPlug, EverySerialPortCountsWhenAskedFor) {
    // The Corvane's BLE interface is no usable port, yet a wait over every serial port takes it.
    auto lister = std::make_shared<FakeLister>(std::vector<PortInfo>{KIT});
    lister->on_list = [](int call, std::vector<PortInfo>& ports) {
        if (call >= 3) ports.push_back(corvane(3));
    };
    auto client = make_client(lister);
    EXPECT_EQ(client.detect_port(tandrel::device::PortScope::ANY_SERIAL), "/dev/ttyACM3");
}

// The port is gone at listings 3 and 4 and back at 5. The client must forget it when it vanishes;
// compared with the first listing alone, it would never look new.
TEST(HotPlug, ReplugOfAPresentPortCountsAsNew) {
    auto lister = std::make_shared<FakeLister>(std::vector<PortInfo>{KIT});
    lister->on_list = [](int call, std::vector<PortInfo>& ports) {
        if (call == 3) ports.clear();
        if (call == 5) ports.push_back(KIT);
    };
    auto client = make_client(lister);
    EXPECT_EQ(client.detect_port(), "/dev/ttyUSB0");
}

// The list never changes, so nothing but the stop ends the wait; it comes after 50 ms, roughly ten
// polls of 5 ms.
TEST(HotPlug, StopFlagEndsTheWait) {
    auto client = make_client(std::make_shared<FakeLister>(std::vector<PortInfo>{KIT}));
    std::stop_source stop;
    client.set_stop_token(stop.get_token());
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    EXPECT_THROW(client.detect_port(), CancelledError);
    // EXPECT_THROW lets the test go on after a failure, so the join is reached; destroying a
    // joinable thread would end the program.
    t.join();
}

}  // namespace
