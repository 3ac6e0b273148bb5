// Rules of the window shell that need no window: console text, device map, settings, theme.
#include <unistd.h>

#include <optional>

#include <QAbstractButton>
#include <QApplication>
#include <QDBusVariant>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "app/background_processes/port_permission.h"
#include "app/background_processes/usb_detector_worker.h"
#include "app/connection/device_list.h"
#include "app/message_boxes/message_boxes.h"
#include "app/shell/activity_text.h"
#include "app/shell/theme.h"
#include "app/shell/window_settings.h"

using namespace tandrel::app;

// Calls the shell's free functions with chosen input and compares the results, without building
// the main window. Table tests come in pairs: the _data method fills the rows and the method of
// the same name runs once per row, fetching columns by name, so names and types must agree on both
// sides. The settings tests work on files in a temporary directory, and the message box test opens
// real modal boxes that a timer answers.
class ShellUnitsTest : public QObject {
    Q_OBJECT

  private slots:
    void split_lines_data();
    void split_lines();
    void time_stamp_uses_zone_abbreviation();
    void status_echo_keeps_newest_text();
    void device_map_keeps_discovery_order();
    void device_map_rejects_malformed_text_data();
    void device_map_rejects_malformed_text();
    void same_devices_ignores_order_only();
    void corrupt_settings_fall_back_data();
    void corrupt_settings_fall_back();
    void settings_round_trip();
    void window_is_fitted_to_the_screen_data();
    void window_is_fitted_to_the_screen();
    void portal_color_scheme_data();
    void portal_color_scheme();
    void tooltip_names_location_and_ids();
    void denied_port_is_told_apart_from_missing_one();
    void message_boxes_show_plain_text_data();
    void message_boxes_show_plain_text();
};

// The rows fix the rules: a CR vanishes, an LF stays at the end of its line, and a last piece
// without LF is still returned.
void ShellUnitsTest::split_lines_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("cr lf") << "x\r\ny\n" << QStringList{"x\n", "y\n"};
    QTest::newRow("last piece without lf") << "a\nb" << QStringList{"a\n", "b"};
    QTest::newRow("leading lf") << "\nc" << QStringList{"\n", "c"};
    // Nothing is left once the CR is gone, so the list is empty instead of holding one empty line.
    QTest::newRow("only cr") << "\r" << QStringList{};
    QTest::newRow("blank lines kept") << "a\n\n" << QStringList{"a\n", "\n"};
}

void ShellUnitsTest::split_lines() {
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QCOMPARE(split_activity_lines(text), lines);
}

void ShellUnitsTest::time_stamp_uses_zone_abbreviation() {
    // 2024-05-01 04:03:22 UTC is 14:03:22 in AEST (TZ=AEST-10 in the test's environment).
    const QString stamp = activity_time_stamp(1714536202);
    QCOMPARE(stamp, QStringLiteral("[2024-05-01 14:03:22 AEST]\t"));
    // The file name carries the same local time as the stamp, but without the zone.
    QCOMPARE(activity_export_name(1714536202),
             QStringLiteral("tandrel_activity_20240501_140322.log"));
}

void ShellUnitsTest::status_echo_keeps_newest_text() {
    // Five limits plus three characters go in, so "end" survives only if the cut is made at the
    // front.
    const QString dots = QString(STATUS_ECHO_LIMIT * 5, QLatin1Char('.')) + QStringLiteral("end");
    const QString echo = bounded_status_echo(dots);
    QCOMPARE(echo.size(), STATUS_ECHO_LIMIT);
    QVERIFY(echo.endsWith(QStringLiteral("end")));
    // Text within the limit comes back unchanged.
    QCOMPARE(bounded_status_echo(QStringLiteral("short")), QStringLiteral("short"));
}

// The text lists ttyUSB1 before ttyACM0. QJsonObject sorts its keys, so taking the order from it
// would put ttyACM0 first and fail here.
void ShellUnitsTest::device_map_keeps_discovery_order() {
    const DeviceMap map = parse_device_map(QStringLiteral(
        R"({"/dev/ttyUSB1": {"DisplayName": "Zentrik Module", "VID": 1027, "PID": 24577, )"
        R"("ChipType": "Module", "interfaceNum": null}, "/dev/ttyACM0": {"DisplayName": )"
        R"("Unknown", "VID": null, "PID": null, "ChipType": null, "interfaceNum": null}})"));
    QCOMPARE(map.size(), 2);
    QCOMPARE(map[0].port, QStringLiteral("/dev/ttyUSB1"));
    QCOMPARE(map[1].port, QStringLiteral("/dev/ttyACM0"));
    QCOMPARE(map[0].detail.value("VID").toInt(), 1027);
    // A JSON null must stay in the detail as null: a dropped key would read as undefined, for
    // which isNull is false.
    QVERIFY(map[1].detail.value("ChipType").isNull());
    // An empty object is valid and means no devices.
    QVERIFY(parse_device_map(QStringLiteral("{}")).isEmpty());
}

// One row per level of failure: text that does not parse, valid JSON that is no object, and a port
// whose detail is no object.
void ShellUnitsTest::device_map_rejects_malformed_text_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("not json") << "{\"/dev/x\": ";
    QTest::newRow("array") << "[]";
    QTest::newRow("detail not an object") << R"({"/dev/x": 3})";
}

void ShellUnitsTest::device_map_rejects_malformed_text() {
    QFETCH(QString, text);
    // It has to throw, as an empty map would look like a valid answer with no devices.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, parse_device_map(text));
}

void ShellUnitsTest::same_devices_ignores_order_only() {
    const QJsonObject kit{{"DisplayName", "Zentrik Module"}, {"ChipType", "Module"}};
    const QJsonObject unknown{{"DisplayName", "Unknown"}, {"ChipType", QJsonValue::Null}};
    const DeviceMap a{{"/dev/a", kit}, {"/dev/b", unknown}};
    QVERIFY(same_devices(a, DeviceMap{{"/dev/b", unknown}, {"/dev/a", kit}}));
    // The ports are the same but /dev/b has another detail, so comparing port names alone would
    // miss the change.
    QVERIFY(!same_devices(a, DeviceMap{{"/dev/a", kit}, {"/dev/b", kit}}));
    // A list that is only part of the other is different, whichever side is shorter.
    QVERIFY(!same_devices(a, DeviceMap{{"/dev/a", kit}}));
    QVERIFY(!same_devices(DeviceMap{}, DeviceMap{{"/dev/a", kit}}));
}

// Each row is one damaged line of the settings file. The reader must replace that value with its
// default, whether it is out of range, of the wrong type or not readable at all.
void ShellUnitsTest::corrupt_settings_fall_back_data() {
    QTest::addColumn<QString>("ini");
    QTest::newRow("mode out of range") << "networkinfo_load_mode=7";
    QTest::newRow("mode negative") << "networkinfo_load_mode=-1";
    QTest::newRow("mode not a number") << "networkinfo_load_mode=abc";
    QTest::newRow("size 0x0") << "size=@Size(0 0)";
    QTest::newRow("size huge") << "size=@Size(99999 99999)";
    QTest::newRow("size not a size") << "size=big";
    // The type is right here, but the point lies outside the one screen the test passes in.
    QTest::newRow("position off every screen") << "position=@Point(-40000 -40000)";
    QTest::newRow("position not a point") << "position=@Size(3 4)";
    // QVariant turns text other than empty, 0 or false into true, so a plain toBool would accept
    // both "maybe" and "2".
    QTest::newRow("auto boot garbage") << "auto_boot_after_program=maybe";
    QTest::newRow("auto purge garbage") << "auto_purge_after_program=2";
    QTest::newRow("reconnect garbage") << "reconnect_automatically=@Size(1 1)";
    QTest::newRow("browsed path empty") << "last_browsed_path=";
    // QSettings reads an unquoted comma as a list separator, so this value arrives as a string
    // list and not as a path.
    QTest::newRow("path is a list") << "path_sys_img=a, b";
}

void ShellUnitsTest::corrupt_settings_fall_back() {
    QFETCH(QString, ini);
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.conf");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // QSettings keeps keys without a group under [General], so the raw line is found under its
    // plain name.
    f.write("[General]\n" + ini.toUtf8() + "\n");
    // Closed before QSettings opens the path, so the whole text is on disk.
    f.close();
    QSettings store(path, QSettings::IniFormat);
    const WindowSettings s = read_window_settings(store, {QRect(0, 0, 1920, 1080)});
    WindowSettings expected;
    // The reader falls back to the home directory, which a default WindowSettings does not hold.
    expected.last_browsed_path = QDir::homePath();
    // The whole struct is compared, so a bad value must not disturb its neighbours either.
    QCOMPARE(s, expected);
}

void ShellUnitsTest::settings_round_trip() {
    QTemporaryDir dir;
    QSettings store(dir.filePath("settings.conf"), QSettings::IniFormat);
    WindowSettings s;
    s.position = QPoint(-300, 40);  // a second monitor left of the first
    s.size = QSize(900, 650);
    // Commas, spaces and equals signs have a meaning in an INI file, as have the backslashes
    // further down; the paths must come back character for character.
    s.path_sys_img = QStringLiteral("/data/imgs, old/system=1.bin");
    s.path_user_app = QStringLiteral("/data/Ünïcode app.bin");
    s.path_ble_img = QStringLiteral("C:\\ble\\image.bin");
    s.path_network_info = QStringLiteral("/data/net info.bin");
    s.networkinfo_load_mode = 3;
    s.last_browsed_path = QStringLiteral("/data/imgs");
    s.auto_boot_after_program = true;
    s.auto_purge_after_program = true;
    s.reconnect_automatically = true;
    write_window_settings(store, s);
    // QSettings objects on one file share their changes within a process, so this one sees the
    // values without a sync.
    QSettings again(dir.filePath("settings.conf"), QSettings::IniFormat);
    // The screen from -1920 to 0 has to be in the list, or the saved x of -300 would count as off
    // screen.
    QCOMPARE(read_window_settings(again, {QRect(-1920, 0, 1920, 1080), QRect(0, 0, 1920, 1080)}),
             s);
    // One key for each field set above. A new stored field has to raise this number.
    QCOMPARE(again.allKeys().size(), 11);

    // A file of an earlier version, without the newer keys, keeps its eight values.
    again.remove(QStringLiteral("auto_purge_after_program"));
    again.remove(QStringLiteral("reconnect_automatically"));
    again.remove(QStringLiteral("path_network_info"));
    again.sync();
    QSettings old(dir.filePath("settings.conf"), QSettings::IniFormat);
    // The removed keys must read as false, false and an empty path, while the others keep what was
    // written.
    WindowSettings expected = s;
    expected.auto_purge_after_program = false;
    expected.reconnect_automatically = false;
    expected.path_network_info.clear();
    QCOMPARE(read_window_settings(old, {QRect(-1920, 0, 1920, 1080), QRect(0, 0, 1920, 1080)}),
             expected);
}

// The portal's numbers are 0 for no preference, 1 for dark and 2 for light. Only 1 may give the
// dark scheme; missing or unusable values count as light.
void ShellUnitsTest::portal_color_scheme_data() {
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("dark");
    QTest::newRow("prefer dark") << QVariant(1u) << true;
    QTest::newRow("prefer light") << QVariant(2u) << false;
    QTest::newRow("no preference") << QVariant(0u) << false;
    // The number can arrive as a variant inside a variant, so unwrapping a single level would
    // still leave no number.
    QTest::newRow("wrapped twice")
        << QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(1u)))))
        << true;
    QTest::newRow("not a number") << QVariant(QStringLiteral("dark")) << false;
    QTest::newRow("missing") << QVariant() << false;
}

void ShellUnitsTest::portal_color_scheme() {
    QFETCH(QVariant, value);
    QFETCH(bool, dark);
    QCOMPARE(color_scheme_from_portal(value) == ColorScheme::DARK, dark);
}

void ShellUnitsTest::tooltip_names_location_and_ids() {
    // Ids are printed as four lowercase hex digits with leading zeros, so 0x0403 becomes 0403.
    QCOMPARE(port_tooltip(std::string("1-1.2:1.0"), 0x0403, 0x6001),
             QStringLiteral("USB location 1-1.2:1.0, VID:PID 0403:6001"));
    // Without a location that part is left out, and with no ids either the port is described as
    // not being USB.
    QCOMPARE(port_tooltip(std::nullopt, 0x2fe3, 0x7a3c), QStringLiteral("VID:PID 2fe3:7a3c"));
    QCOMPARE(port_tooltip(std::nullopt, std::nullopt, std::nullopt),
             QStringLiteral("Not a USB device"));
}

void ShellUnitsTest::denied_port_is_told_apart_from_missing_one() {
    // Neither a device open to everyone nor a path that does not exist may be reported as a
    // permission problem.
    QVERIFY(!port_access_denied("/dev/null"));
    QVERIFY(!port_access_denied("/dev/ttyNOSUCHPORT"));
    const QString advice = port_permission_advice("/dev/ttyUSB0");
    QVERIFY(advice.startsWith("No permission to open /dev/ttyUSB0."));
    QVERIFY(advice.contains("\"dialout\" group") && advice.contains("60-tandrel.rules"));
    // Root passes over permission bits, so the locked file below would open. The checks above have
    // already run by then.
    if (::geteuid() == 0) QSKIP("root opens every port; the denied case runs unprivileged");
    QTemporaryDir dir;
    const QString port = dir.filePath("ttyLOCKED");
    QFile f(port);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // An empty permission set leaves mode 000, which shuts out even the owner.
    QVERIFY(f.setPermissions(QFileDevice::Permissions()));
    QVERIFY(port_access_denied(port));
}

// Kind 0 is the info box, 1 the error box and 2 the question, which has two rows, one for each
// button. The first two kinds return no answer, so their result is simply true.
void ShellUnitsTest::message_boxes_show_plain_text_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("icon");
    QTest::addColumn<bool>("press_ok");
    QTest::addColumn<bool>("result");
    QTest::newRow("info") << 0 << "Info" << int(QMessageBox::Information) << true << true;
    QTest::newRow("error") << 1 << "Error" << int(QMessageBox::Critical) << true << true;
    QTest::newRow("ok") << 2 << "" << int(QMessageBox::Warning) << true << true;
    QTest::newRow("cancel") << 2 << "" << int(QMessageBox::Warning) << false << false;
}

void ShellUnitsTest::message_boxes_show_plain_text() {
    QFETCH(int, kind);
    QFETCH(QString, title);
    QFETCH(int, icon);
    QFETCH(bool, press_ok);
    QFETCH(bool, result);
    // With automatic format detection the tags would turn into bold type; as plain text they must
    // be shown as they are.
    const QString text = QStringLiteral("purge reply: <b>bold</b>");
    // Copies what the box showed, because the box may be gone once the call returns. The icon
    // starts at -1, which matches no row.
    struct Seen {
        QString title, text;
        int icon = -1;
        Qt::TextFormat format = Qt::AutoText;
        bool has_cancel = false;
    };
    std::optional<Seen> seen;
    QTimer poll;
    // The display calls block until the box is answered, so this runs inside the box's own event
    // loop.
    connect(&poll, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The box is not up yet; the next tick, 10 ms later, tries again.
        if (!box) return;
        poll.stop();
        // Recorded before the click, since the click closes the box.
        seen = Seen{box->windowTitle(), box->text(), int(box->icon()), box->textFormat(),
                    box->button(QMessageBox::Cancel) != nullptr};
        QAbstractButton* button = box->button(QMessageBox::Ok);
        // Cancel is pressed only if the row asks for it and the box has it. Otherwise OK is used,
        // so the box is not left open.
        if (!press_ok && seen->has_cancel) button = box->button(QMessageBox::Cancel);
        button->click();
    });
    poll.start(10);
    bool got = true;
    if (kind == 0) display_info(nullptr, text);
    if (kind == 1) display_error(nullptr, text);
    if (kind == 2) got = display_ok_cancel(nullptr, text);
    // Stays empty if no message box was ever seen, so this must hold before the fields are read.
    QVERIFY(seen);
    QCOMPARE(seen->title, title);
    QCOMPARE(seen->icon, icon);
    QCOMPARE(seen->format, Qt::PlainText);
    QCOMPARE(seen->text, text);
    QCOMPARE(seen->has_cancel, kind == 2);
    QCOMPARE(got, result);
}

void ShellUnitsTest::window_is_fitted_to_the_screen_data() {
    QTest::addColumn<QRect>("wanted");
    QTest::addColumn<QList<QRect>>("screens");
    QTest::addColumn<QRect>("fitted");
    // The expected values follow from the test's minimum of 600 x 420 and the 16 x 40 it keeps
    // free beside the window: a window may be at most screen size less that room, and is moved
    // until it fits.
    const QRect full_hd(0, 0, 1920, 1080), netbook(0, 0, 1024, 600), sxga(0, 0, 1280, 1024);
    QTest::newRow("first run fits")
        << QRect(200, 200, 1200, 700) << QList{full_hd} << QRect(200, 200, 1200, 700);
    // On 1280 pixels the largest x is 1280 - 16 - 1200 = 64; the height already fits, so y stays
    // 200.
    QTest::newRow("first run moved in, size kept")
        << QRect(200, 200, 1200, 700) << QList{sxga} << QRect(64, 200, 1200, 700);
    // Both sides are too large: 1024 - 16 = 1008 and 600 - 40 = 560, which leaves only the corner
    // as position.
    QTest::newRow("shrunk to a netbook")
        << QRect(200, 200, 1200, 700) << QList{netbook} << QRect(0, 0, 1008, 560);
    // The screen has room for 484 x 360, but the minimum wins, even though the window then reaches
    // past the edge.
    QTest::newRow("never below the minimum")
        << QRect(0, 0, 1200, 700) << QList{QRect(0, 0, 500, 400)} << QRect(0, 0, 600, 420);
    QTest::newRow("saved on the second screen")
        << QRect(2100, 100, 1000, 800) << QList{full_hd, QRect(1920, 0, 1280, 1024)}
        << QRect(2100, 100, 1000, 800);
    // With only the netbook left, the height shrinks to 560, the width of 1000 fits, and x becomes
    // 1024 - 16 - 1000 = 8.
    QTest::newRow("second screen gone")
        << QRect(2100, 100, 1000, 800) << QList{netbook} << QRect(8, 0, 1000, 560);
    // The size fits, so only the position changes: 1920 - 16 - 800 = 1104 and 1080 - 40 - 600 =
    // 440.
    QTest::newRow("off the bottom right")
        << QRect(1800, 1000, 800, 600) << QList{full_hd} << QRect(1104, 440, 800, 600);
    // The usable area starts at y 32, so the window moves down to it instead of to 0.
    QTest::newRow("panel at the top")
        << QRect(100, 0, 800, 600) << QList{QRect(0, 32, 1920, 1048)} << QRect(100, 32, 800, 600);
}

void ShellUnitsTest::window_is_fitted_to_the_screen() {
    QFETCH(QRect, wanted);
    QFETCH(QList<QRect>, screens);
    QFETCH(QRect, fitted);
    QCOMPARE(fit_window(wanted, screens, QSize(600, 420), QSize(16, 40)), fitted);
}

QTEST_MAIN(ShellUnitsTest)
#include "shell_units_test.moc"
