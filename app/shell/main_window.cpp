// The window shell: construction, settings, the activity console, the device list and discovery,
// activity export and closing.
#include "app/shell/main_window.h"

#include <ctime>
#include <exception>

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include "app/background_processes/file_downloader_worker.h"
#include "app/background_processes/port_permission.h"
#include "app/background_processes/usb_detector_worker.h"
#include "app/connection/connection_controller.h"
#include "app/connection/hotplug_fingerprint.h"
#include "app/history/history_tab.h"
#include "app/logs_tab/log_files.h"
#include "app/logs_tab/logs_tab_controller.h"
#include "app/message_boxes/message_boxes.h"
#include "app/shell/activity_file.h"
#include "app/shell/activity_text.h"
#include "app/shell/theme.h"
#include "app/shell/window_settings.h"
#include "app/station/station_tab.h"
#include "app/update_tab/network_info_mode.h"
#include "app/update_tab/update_tab_controller.h"
#include "ui_main.h"

namespace tandrel::app {

namespace {

// Milliseconds a message stays in the status bar. A piece without a line feed that arrives within
// this time is added to the message still showing.
constexpr int STATUS_ECHO_MS = 5000;
// Hot-plug refresh while disconnected; one pass is one sysfs walk on a short-lived thread.
constexpr int HOTPLUG_REFRESH_MS = 2000;
// Every this many ticks a discovery runs even when the port folders look unchanged.
constexpr int HOTPLUG_FULL_EVERY = 15;
constexpr int CONSOLE_POINT_SIZE = 11;
// A tab taller than this scrolls, so the window fits a 1024 x 600 screen.
constexpr int TAB_HEIGHT_WITHOUT_SCROLLING = 150;

// Returns a file's text without surrounding white space, such as the line feed at its end. A file
// that cannot be opened throws with its path and the system's reason, so the caller needs a
// handler.
QString read_trimmed(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        throw std::runtime_error(path.toStdString() + ": " + f.errorString().toStdString());
    }
    return QString::fromUtf8(f.readAll()).trimmed();
}

// The page keeps its object name and widgets; its layout moves into a scroll area, so a small
// screen scrolls the tab rather than cutting it or pushing the window off the screen.
void make_scrollable(QWidget* page) {
    // A missing page, or one without a layout, has nothing to move and is left as it is.
    if (!page || !page->layout()) return;
    auto* content = new QWidget;
    content->setObjectName(page->objectName() + QStringLiteral("Content"));
    // Must come before the new layout is made on the page: a widget holds one layout at a time,
    // and the page is free for another only after this one has left.
    content->setLayout(page->layout());  // takes the layout and its widgets from the page
    auto* scroll = new QScrollArea(page);
    scroll->setObjectName(page->objectName() + QStringLiteral("Scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Tab goes to the fields, not to the area around them.
    scroll->setFocusPolicy(Qt::NoFocus);
    // The scroll area takes ownership of the content widget, which was made without a parent.
    scroll->setWidget(content);
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
}

}  // namespace

// The order of the steps matters. The form comes first, then the session and the connection
// controller, then load_ui, which makes the two tab controllers, then connect_handlers, which
// wires buttons to them. All tabs exist before their heights are checked, and settings are
// restored into finished widgets. Discovery starts last.
MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), _logger(tandrel::logging::get("MainWindow")) {
    _ui = std::make_unique<Ui_main>();
    _ui->setupUi(this);
    add_history_tab();
    // Row 1 of the panel: what "Auto" waits for.
    _auto_hint = new QLabel(_ui->groupBoxConnection);
    _auto_hint->setObjectName(QStringLiteral("lblAutoHint"));
    _auto_hint->setTextFormat(Qt::PlainText);
    _auto_hint->setWordWrap(true);
    _ui->horizontalLayoutAutoSelect->addWidget(_auto_hint);
    // A port to select as soon as discovery lists it (the demo's kit, a rig's fixed port).
    _port_to_select = qEnvironmentVariable("TANDREL_SELECT_PORT");
    apply_versioned_title();
    _session = new DeviceSession(this);
    // Receives the address of _last_browsed_path, as the tab controllers do in load_ui, so they
    // share one value with the window. The home folder set below and the path restored by
    // load_settings both reach them through it.
    _connection = new ConnectionController(_ui.get(), this, &_last_browsed_path, _session, this);
    // Connected before serial_worker_init, so that a message sent while the worker is set up
    // reaches the console.
    connect(_connection, &ConnectionController::activity, this,
            [this](const QString& text) { activity_log(text); });
    connect(_connection, &ConnectionController::error, this, &MainWindow::show_error);
    _connection->serial_worker_init();
    _last_browsed_path = QDir::homePath();

    // Made before load_ui, whose "Tandrel ready" line should already go to the file. Until then
    // write_activity_piece finds no file and writes to the console alone.
    _activity_file = std::make_unique<ActivityFile>(ActivityFile::default_folder());
    load_ui();
    connect_handlers();
    set_ui_state(UiState::DISCONNECTED);
    add_station_tab();
    // The tabs whose forms are taller than a small screen leaves them.
    for (int i = 0; i < _ui->tabWidget->count(); ++i) {
        QWidget* page = _ui->tabWidget->widget(i);
        if (page->minimumSizeHint().height() > TAB_HEIGHT_WITHOUT_SCROLLING) make_scrollable(page);
    }
    add_shortcuts();
    fix_theme_icons();
    load_settings();

    _hotplug_timer = new QTimer(this);
    _hotplug_timer->setInterval(HOTPLUG_REFRESH_MS);
    // A full discovery runs when the port folders changed, and anyway now and then in case a
    // change left no trace in them.
    connect(_hotplug_timer, &QTimer::timeout, this, [this] {
        // Ticks while a device is connected do nothing and do not count as idle. The stored
        // fingerprint stays as it was, so a change made meanwhile shows at the first tick after
        // disconnecting.
        if (_session->state() != UiState::DISCONNECTED) return;
        QByteArray fingerprint = hotplug_fingerprint();
        // A changed fingerprint starts a discovery at once. Without a change the counter climbs by
        // one each tick, and the 15th quiet tick starts one anyway: 15 ticks of 2000 ms are 30
        // seconds.
        if (fingerprint != _hotplug_fingerprint || ++_hotplug_idle_ticks >= HOTPLUG_FULL_EVERY) {
            _hotplug_fingerprint = std::move(fingerprint);
            _hotplug_idle_ticks = 0;
            usb_detect_init();
        }
    });
    // Taken before the first discovery starts, so a device plugged in while it runs differs from
    // this fingerprint and is noticed by the next tick.
    _hotplug_fingerprint = hotplug_fingerprint();
    _hotplug_timer->start();
    usb_detect_init();
}

// Repeats the worker shutdown of closeEvent, because a window can be destroyed without having been
// closed. The timer stops first so that it cannot start another discovery.
MainWindow::~MainWindow() {
    if (_hotplug_timer) _hotplug_timer->stop();
    // A QThread destroyed while running aborts the process: let both workers end first.
    if (_usbDetectorWorker) _usbDetectorWorker->shutdown();
    if (_update_tab && _update_tab->_download_worker) {
        _update_tab->_download_worker->cancel_download();
        _update_tab->_download_worker
            ->wait();  // ends within a fraction of a second after the cancel
    }
    _connection->shutdown_serial_worker();
}

// Finds the data folder by looking for a VERSION file, first in the installed layout and then
// beside the binary. With no match, or before an application object exists, paths are resolved
// against the current working directory.
QString MainWindow::resource_path(const QString& relative_path) {
    QString base;
    if (QCoreApplication::instance()) {
        const QString app_dir = QCoreApplication::applicationDirPath();
        // Installed: <prefix>/bin/tandrel with the data in <prefix>/share/tandrel. Build tree:
        // the build writes the data files beside the binary.
        for (const QString& dir : {app_dir + QStringLiteral("/../share/tandrel"), app_dir}) {
            if (QFileInfo::exists(dir + QStringLiteral("/VERSION"))) {
                base = QDir::cleanPath(dir);
                break;
            }
        }
    }
    if (base.isEmpty()) base = QDir::currentPath();
    return QDir(base).filePath(relative_path);
}

// Sets the title when both files can be read, for example "Zentrik Tandrel  (1.2-abc)" for a
// version 1.2 with hash abc. If either read throws, the title is left as it was and the reason
// goes to the debug log.
void MainWindow::apply_versioned_title() {
    try {
        const QString version = read_trimmed(resource_path(QStringLiteral("VERSION")));
        const QString hash = read_trimmed(resource_path(QStringLiteral("VERSION.hash")));
        setWindowTitle(QStringLiteral("Zentrik Tandrel  (") + version + QLatin1Char('-') + hash +
                       QLatin1Char(')'));
    } catch (const std::exception& e) {
        _logger->debug("no version for the title: {}", e.what());
    }
}

// Fills the widgets that the form leaves empty and makes the logs and update controllers. It must
// run before connect_handlers, which uses both, and before load_settings, which selects an entry
// of the mode list filled here.
void MainWindow::load_ui() {
    _ui->networkInfoModeComboBox->clear();
    for (const char* label : NETWORK_INFO_UPDATE_MODE_LABELS) {
        _ui->networkInfoModeComboBox->addItem(QString::fromUtf8(label));
    }
    _connected_device_map.clear();
    // With the list of keys empty, setSerialDeviceList skips its comparison with what is shown, so
    // the call below builds the combo box even though there are no devices.
    _connected_device_list.clear();
    setSerialDeviceList({});
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSize(CONSOLE_POINT_SIZE);
    _ui->consoleSerial->setFont(fixed);
    _ui->activityConsole->setFont(fixed);
    // Past this many lines the console drops its oldest ones. The activity file is not shortened
    // by this.
    _ui->activityConsole->setMaximumBlockCount(ACTIVITY_MAX_LINES);
    _logs = new LogsTabController(_ui.get(), this, &_last_browsed_path, _session, this);
    connect(_logs, &LogsTabController::activity, this,
            [this](const QString& text) { activity_log(text); });
    _update_tab = new UpdateTabController(_ui.get(), this, &_last_browsed_path, _session, this);
    connect(_update_tab, &UpdateTabController::activity, this,
            [this](const QString& text) { activity_log(text); });
    activity_log(QStringLiteral("Tandrel ready\n"));
}

// Wires the form's widgets to the window and its three controllers. It runs once: a second call
// would connect the signals again, and one click would then act twice.
void MainWindow::connect_handlers() {
    auto& ui = *_ui;
    connect(ui.btnSerialPortsRefresh, &QPushButton::clicked, this, &MainWindow::usb_detect_init);
    connect(ui.btnConnectHelp, &QPushButton::clicked, _connection,
            &ConnectionController::connect_help_clicked);
    connect(ui.btnConnect, &QPushButton::clicked, _connection,
            &ConnectionController::connect_clicked);
    connect(ui.btnNetworkUpdateDownload, &QPushButton::clicked, _update_tab,
            &UpdateTabController::downloadNetworkImage);
    // A lambda, because findFile needs to know which dialog title and which path field belong to
    // the button; the three buttons below do the same.
    connect(ui.btnUserApp, &QPushButton::clicked, this, [this] {
        _update_tab->findFile(QStringLiteral("Open User App"), _ui->lineEditUserApp);
    });
    connect(ui.btnNetworkUpdate, &QPushButton::clicked, this, [this] {
        _update_tab->findFile(QStringLiteral("Open Network Update"), _ui->lineEditNetworkUpdate);
    });
    connect(ui.btnSystemImage, &QPushButton::clicked, this, [this] {
        _update_tab->findFile(QStringLiteral("Open System Image"), _ui->lineEditSystemImage);
    });
    connect(ui.btnBLEImage, &QPushButton::clicked, this, [this] {
        _update_tab->findFile(QStringLiteral("Open BLE Image"), _ui->lineEditBLEImage);
    });
    connect(ui.networkInfoModeComboBox, &QComboBox::currentIndexChanged, _update_tab,
            &UpdateTabController::network_info_update_mode_changed);
    connect(ui.btnUpdate, &QPushButton::clicked, _update_tab, &UpdateTabController::perform_update);
    connect(ui.btnBoot, &QPushButton::clicked, _connection, &ConnectionController::boot_device);
    connect(ui.btnOutputClear, &QPushButton::clicked, _connection,
            &ConnectionController::clear_output);
    // Pairs each menu action with its handler, so one loop connects them all. An action may be
    // null and is then skipped.
    const std::pair<QAction*, void (LogsTabController::*)()> actions[] = {
        {_logs->logMenuActionLoadDevice, &LogsTabController::log_load_device},
        {_logs->logMenuActionPurge, &LogsTabController::log_purge},
        {_logs->logMenuActionRSSI, &LogsTabController::log_convert_rssi},
    };
    for (const auto& [action, handler] : actions) {
        if (action) connect(action, &QAction::triggered, _logs, handler);
    }
    connect(ui.tabWidget, &QTabWidget::currentChanged, this, [this] { update_update_button(); });
    // The hint depends on whether "Auto" is selected, so it is worked out again whenever the
    // selection moves.
    connect(ui.comboBoxSerialDevice, &QComboBox::currentIndexChanged, this,
            [this] { update_auto_hint(); });
    connect(ui.btnActivitySave, &QPushButton::clicked, this, &MainWindow::activity_save);
    connect(ui.btnActivityClear, &QPushButton::clicked, this, &MainWindow::activity_clear);
}

void MainWindow::fix_theme_icons() {
    const std::pair<QAbstractButton*, QStyle::StandardPixmap> icons[] = {
        {_ui->btnUserApp, QStyle::SP_DirOpenIcon},
        {_ui->btnNetworkUpdate, QStyle::SP_DirOpenIcon},
        {_ui->btnSystemImage, QStyle::SP_DirOpenIcon},
        {_ui->btnBLEImage, QStyle::SP_DirOpenIcon},
        {_ui->btnNetworkUpdateDownload, QStyle::SP_ArrowDown},
        {_ui->btnUpdate, QStyle::SP_ArrowUp},
        {_ui->btnBoot, QStyle::SP_MediaPlay},
        {_ui->btnConnectHelp, QStyle::SP_TitleBarContextHelpButton},
        {_ui->btnSerialPortsRefresh, QStyle::SP_BrowserReload},
    };
    // Takes the style and the palette from the button itself. That is why changeEvent waits until
    // the buttons have received a new palette before it calls this method.
    for (const auto& [button, pixmap] : icons) {
        button->setIcon(legible_icon(button->style()->standardIcon(pixmap, nullptr, button),
                                     button->palette()));
    }
}

void MainWindow::changeEvent(QEvent* event) {
    // The theme follows the desktop while the window is open: icons are drawn for the new one.
    // Once every button has its new palette, which reaches them after the window.
    if (event->type() == QEvent::PaletteChange && _ui && !_icons_due) {
        _icons_due = true;
        // A zero timeout runs when control returns to the event loop, after the change that is
        // being delivered now. With the window as context, the call is dropped if the window is
        // gone by then.
        QTimer::singleShot(0, this, [this] {
            _icons_due = false;
            fix_theme_icons();
        });
    }
    QMainWindow::changeEvent(event);
}

// Restores what write_settings stores, under the same organisation and application names, so both
// use one store. The combo box must be filled and the controllers made before this is called.
void MainWindow::load_settings() {
    QSettings store(QString::fromUtf8(SETTINGS_ORGANISATION),
                    QString::fromUtf8(SETTINGS_APPLICATION));
    // The available areas leave out panels and docks, so the window is fitted to the space it can
    // really use.
    QList<QRect> screens;
    for (QScreen* screen : QGuiApplication::screens()) screens.append(screen->availableGeometry());
    // Told now, while the user can still do something about it, not when the window closes.
    if (!store.isWritable()) {
        report_settings_unsaved(store.fileName(),
                                QStringLiteral("the file or its folder cannot be written"));
    }
    const WindowSettings s = read_window_settings(store, screens);
    // The first-run size where it fits, else the screen's available area; a restored
    // geometry too (the screen may be smaller than the one it was saved on).
    const QRect fitted =
        fit_window(QRect(s.position, s.size), screens, minimumSizeHint(), WINDOW_FRAME_ALLOWANCE);
    // The fitted size depends on minimumSizeHint(), and so on the tabs already having been made
    // scrollable.
    resize(fitted.size());
    move(fitted.topLeft());
    _ui->lineEditSystemImage->setText(s.path_sys_img);
    _ui->lineEditUserApp->setText(s.path_user_app);
    _ui->lineEditBLEImage->setText(s.path_ble_img);
    _ui->lineEditNetworkUpdate->setText(s.path_network_info);
    _ui->networkInfoModeComboBox->setCurrentIndex(s.networkinfo_load_mode);
    _ui->checkBoxAutoBoot->setChecked(s.auto_boot_after_program);
    _ui->checkBoxAutoPurge->setChecked(s.auto_purge_after_program);
    _connection->set_reconnect_automatically(s.reconnect_automatically);
    // Called directly as well, because setCurrentIndex sends no signal when the stored index is
    // the one already selected, and the update tab would then not learn the mode.
    _update_tab->network_info_update_mode_changed(_ui->networkInfoModeComboBox->currentIndex());
    _last_browsed_path = s.last_browsed_path;
}

// Reads the values back from the widgets and the connection controller, so it must run while they
// still exist; closeEvent calls it first.
void MainWindow::write_settings() {
    QSettings store(QString::fromUtf8(SETTINGS_ORGANISATION),
                    QString::fromUtf8(SETTINGS_APPLICATION));
    WindowSettings s;
    // pos() and move() both speak frame coordinates, so the window does not creep between runs.
    s.position = pos();
    s.size = size();
    s.path_sys_img = _ui->lineEditSystemImage->text();
    s.path_user_app = _ui->lineEditUserApp->text();
    s.path_ble_img = _ui->lineEditBLEImage->text();
    s.path_network_info = _ui->lineEditNetworkUpdate->text();
    s.networkinfo_load_mode = _ui->networkInfoModeComboBox->currentIndex();
    s.last_browsed_path = _last_browsed_path;
    s.auto_boot_after_program = _ui->checkBoxAutoBoot->isChecked();
    s.auto_purge_after_program = _ui->checkBoxAutoPurge->isChecked();
    s.reconnect_automatically = _connection->reconnect_automatically();
    write_window_settings(store, s);
    // A failure is logged and shown, but does not stop the window from closing. The status tells a
    // file that cannot be accessed from one that cannot be parsed.
    if (store.status() != QSettings::NoError) {
        _logger->warn("settings could not be saved to {}", store.fileName().toStdString());
        report_settings_unsaved(store.fileName(),
                                store.status() == QSettings::AccessError
                                    ? QStringLiteral("the file or its folder cannot be written")
                                    : QStringLiteral("the file is not in the settings format"));
    }
}

void MainWindow::report_settings_unsaved(const QString& file, const QString& reason) {
    // Both values go into one arg() call, which fills the markers in a single pass. With two
    // chained calls, a "%2" inside the file name would be taken for the second marker.
    const QString message =
        QStringLiteral(
            "Settings cannot be saved to %1: %2. The window's size and position, "
            "the image paths and the choices made will not be kept for the next start; "
            "make the folder writable to keep them.")
            .arg(file, reason);
    // Ends a line still open in the console, so that the report starts with its own time stamp.
    begin_activity_line();
    activity_log(message + QLatin1Char('\n'));
    set_status_alert(_settings_alert, "settingsAlert", QStringLiteral("Settings not saved"),
                     message);
}

// Shows, changes or hides a lasting alert at the end of the status bar. The label is made on the
// first text that is not empty and kept in the caller's pointer, which must therefore start as
// null. An empty text hides the label without deleting it, so a later alert uses it again.
void MainWindow::set_status_alert(QLabel*& label, const char* object_name, const QString& text,
                                  const QString& tooltip) {
    if (!label) {
        if (text.isEmpty()) return;
        label = new QLabel(this);
        label->setObjectName(QString::fromLatin1(object_name));
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(QStringLiteral("color: #c62828; font-weight: bold"));
        // A permanent widget is not covered by the temporary messages of show_status_echo.
        statusBar()->addPermanentWidget(label);
    }
    label->setText(text);
    label->setToolTip(tooltip);
    label->setVisible(!text.isEmpty());
}

void MainWindow::show_status_echo(const QString& text, bool append) {
    // With append, the text joins the message still visible: "Waiting" and then "." show
    // "Waiting.". Once the message has timed out, currentMessage() is empty and the echo starts
    // afresh. Each call restarts the timeout.
    QString message = append ? statusBar()->currentMessage() + text : text;
    statusBar()->showMessage(bounded_status_echo(message), STATUS_ECHO_MS);
}

// The entry point for console text from the controllers, the workers and the window itself. It
// writes the text, then reports a change in the state of the activity file, and scrolls last, so
// that a report added in between is in view too.
void MainWindow::activity_log(const QString& text, bool show_in_status) {
    // Follow new text only while the user has not scrolled back to read older lines.
    QScrollBar* bar = _ui->activityConsole->verticalScrollBar();
    // Read before writing, because new text raises the maximum and a view at the bottom would then
    // no longer look like one.
    const bool follow = bar->value() == bar->maximum();
    write_activity(text, show_in_status);
    report_activity_file_change();
    if (follow) bar->setValue(bar->maximum());
}

void MainWindow::write_activity(const QString& text, bool show_in_status) {
    // A piece without a line feed continues the open line in the console, and the status bar
    // follows by adding it to its message. Text with a line feed takes the path below and replaces
    // the message.
    if (!text.contains(QLatin1Char('\n'))) {
        if (write_activity_piece(text) && show_in_status) show_status_echo(text, true);
        return;
    }
    // The echo is the first line written, preferably one with more than its line feed.
    std::optional<QString> echo;
    for (const QString& line : split_activity_lines(text)) {
        if (!write_activity_piece(line)) continue;
        // While a line is open, "\nabc\n" first writes "\n", which ends that line and becomes the
        // echo; "abc\n" then replaces it. Lines after that do not change the echo, so "a\nb\n"
        // echoes "a".
        if (!echo || (*echo == QLatin1String("\n") && line != QLatin1String("\n"))) echo = line;
    }
    if (show_in_status && echo) show_status_echo(*echo, false);
}

// Writes one piece that holds at most one line feed, at its end, to the console and to the
// activity file. It returns false when nothing was written, and the caller then leaves that piece
// out of the echo. Callers split longer text first, because just the start of a piece can get a
// time stamp.
bool MainWindow::write_activity_piece(const QString& piece) {
    if (piece.isEmpty()) return false;
    QTextDocument* document = _ui->activityConsole->document();
    // A block's length counts its separator, so an empty last block has length 1 and means that
    // the next text starts a line.
    const bool line_start = document->lastBlock().length() <= 1;
    // A lone line feed at the start of a line is dropped; otherwise the console would fill with
    // lines that hold nothing but a stamp.
    if (line_start && piece == QLatin1String("\n")) return false;
    // A cursor separate from the one in the widget, so the text goes to the end wherever the user
    // has clicked or selected.
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    if (line_start) {
        const QString stamp = activity_time_stamp(std::time(nullptr));
        cursor.insertText(stamp);
        // The stamp is written when the line starts, so a line built from several pieces carries
        // the time of its first one. The file gets the same stamp, not a newly made one.
        if (_activity_file) _activity_file->append(stamp);
    }
    cursor.insertText(piece);
    if (_activity_file) _activity_file->append(piece);
    return true;
}

// Ends the open line, if there is one. It calls write_activity and not activity_log, because
// report_activity_file_change calls this method and would otherwise be entered again from here.
void MainWindow::begin_activity_line() {
    if (_ui->activityConsole->document()->lastBlock().length() > 1) {
        write_activity(QStringLiteral("\n"), false);
    }
}

void MainWindow::report_activity_file_change() {
    if (!_activity_file) return;
    // take_change gives a change once, so calling this after each write reports a failure, or a
    // recovery, a single time.
    const std::optional<QString> change = _activity_file->take_change();
    if (!change) return;
    begin_activity_line();
    // The report's own line may fail to reach the file too; that is no new change.
    write_activity(*change + QLatin1Char('\n'), false);
    // Read after the report was written. When the file works again the alert text is empty, which
    // hides the label; the status bar still echoes the news.
    const bool failing = _activity_file->failed();
    show_status_echo(*change, false);
    set_status_alert(_activity_file_alert, "activityFileAlert",
                     failing ? QStringLiteral("Activity file not written") : QString(), *change);
}

// Starts a discovery unless one is running; the pointer serves as that mark. The refresh button,
// the timer and the constructor all come through here, so overlapping requests end up as one run.
void MainWindow::usb_detect_init() {
    if (_usbDetectorWorker) return;
    auto* worker = new USBZentrikDetectorWorker(this);
    _usbDetectorWorker = worker;
    connect(worker, &USBZentrikDetectorWorker::update_status, this,
            [this](const QString& text) { activity_log(text); });
    connect(worker, &USBZentrikDetectorWorker::found_port_tooltips, this,
            &MainWindow::set_port_tooltips);
    connect(worker, &USBZentrikDetectorWorker::found_denied_ports, this,
            &MainWindow::report_denied_ports);
    connect(worker, &USBZentrikDetectorWorker::found_devices, this,
            &MainWindow::setSerialDeviceTxt);
    // Frees the mark when the thread ends, whatever it found, so that the next request can start a
    // worker.
    connect(worker, &QThread::finished, this, &MainWindow::cleanup_usbDetectorWorker);
    worker->start();
}

void MainWindow::cleanup_usbDetectorWorker() {
    // Ignores the end of a worker that is no longer the current one, which would otherwise clear
    // the mark of a newer run. A direct call has no sender and passes.
    if (sender() && sender() != _usbDetectorWorker) return;
    _usbDetectorWorker = nullptr;
}

void MainWindow::setSerialDeviceTxt(const QString& json_found) {
    try {
        // If the text cannot be parsed, the exception comes before the list is touched, so the
        // devices shown stay as they are.
        setSerialDeviceList(parse_device_map(json_found));
    } catch (const std::exception& e) {
        _logger->warn("discovery result ignored: {}", e.what());
    }
}

void MainWindow::set_port_tooltips(const QHash<QString, QString>& tooltips) {
    // Kept for later, because setSerialDeviceList applies tooltips when it rebuilds the rows. Rows
    // already shown are updated below, since an unchanged device list is not rebuilt.
    _port_tooltips = tooltips;
    // Tooltips change without the list changing (same ports moved to other USB sockets).
    for (int i = 0; i < _connected_device_list.size() && i < _ui->comboBoxSerialDevice->count();
         ++i) {
        // Entry i of the list belongs to row i of the combo box. Entries without a key and the
        // "Auto" entry are not ports and get no tooltip. A port missing from the new set gets an
        // empty one, which clears the old text.
        const auto& key = _connected_device_list[i];
        if (key && *key != PORT_AUTO_NAME) {
            _ui->comboBoxSerialDevice->setItemData(i, _port_tooltips.value(*key), Qt::ToolTipRole);
        }
    }
}

void MainWindow::report_denied_ports(const QStringList& ports) {
    for (const QString& port : ports) {
        // Discovery repeats for as long as the window is open, so a port already reported is
        // remembered and its advice is given once. It goes to the console without an echo in the
        // status bar.
        if (_denied_ports_reported.contains(port)) continue;
        _denied_ports_reported.insert(port);
        activity_log(port_permission_advice(port) + QLatin1Char('\n'), false);
    }
}

// Rebuilds the combo box, the list of keys by row and the map from port to detail, which must stay
// in step. It stops early when the devices are those already shown: repeated discoveries would
// otherwise reset the user's selection and close an open list.
void MainWindow::setSerialDeviceList(const DeviceMap& devices) {
    if (!_connected_device_list.isEmpty()) {
        DeviceMap shown;
        for (const auto& key : _connected_device_list) {
            // Rebuilds the shown devices from the keys, leaving out "Auto" and entries without a
            // key, so that they can be compared with the new ones.
            if (key && *key != PORT_AUTO_NAME) shown.append({*key, _connected_device_map[*key]});
        }
        if (same_devices(shown, devices)) return;
    }
    _connected_device_map.clear();
    _connected_device_map.insert(PORT_AUTO_NAME, port_auto_detail());
    for (const auto& entry : devices) _connected_device_map.insert(entry.port, entry.detail);

    const DeviceListItems items = device_list_items(devices);
    // Replaced before the combo box is cleared: clearing and filling it change the current index,
    // which runs update_auto_hint, and that counts the ports in this list.
    _connected_device_list = items.keys;
    auto* combo = _ui->comboBoxSerialDevice;
    combo->clear();
    for (const QString& text : items.texts) combo->addItem(text);
    if (items.separator) combo->insertSeparator(1);
    for (int i = 0; i < _connected_device_list.size(); ++i) {
        const auto& key = _connected_device_list[i];
        if (key && *key != PORT_AUTO_NAME && _port_tooltips.contains(*key)) {
            combo->setItemData(i, _port_tooltips.value(*key), Qt::ToolTipRole);
        }
    }
    if (combo->currentIndex() < 0) combo->setCurrentIndex(0);
    // The wanted port may appear in a later discovery, so its name is kept until it is found. It
    // is then cleared, and later rebuilds leave the choice to the user.
    if (!_port_to_select.isEmpty()) {
        const int index = _connected_device_list.indexOf(_port_to_select);
        if (index >= 0) {
            combo->setCurrentIndex(index);
            _port_to_select.clear();
        }
    }
    update_auto_hint();
}

// Shows the hint while disconnected or connecting and hides it in other states. It depends on the
// selection, the session state and the list of ports, so it is called when the selection or the
// list changes.
void MainWindow::update_auto_hint() {
    if (!_auto_hint) return;
    const auto chosen = chosen_port();
    const bool auto_selected = chosen && chosen->first == PORT_AUTO_NAME;
    const UiState state = _session ? _session->state() : UiState::DISCONNECTED;
    int plugged = 0;
    // Adds 1 for a key that names a real port: "Auto", an entry without a key and one port give 1.
    for (const auto& key : _connected_device_list) plugged += key && *key != PORT_AUTO_NAME;
    const QString hint = state == UiState::DISCONNECTED || state == UiState::CONNECTING
                             ? auto_hint(auto_selected, state == UiState::CONNECTING, plugged)
                             : QString();
    _auto_hint->setText(hint);
    _auto_hint->setVisible(!hint.isEmpty());
}

// Exports what the console holds now, so lines dropped by its limit or removed by activity_clear
// are not in the export. The line that reports the export is logged after the save and is not part
// of it.
void MainWindow::activity_save() {
    const QString default_name = activity_export_name(std::time(nullptr));
    QString selected_filter;
    const QString path =
        QFileDialog::getSaveFileName(this, QStringLiteral("Export Activity Log As"), default_name,
                                     QStringLiteral("Text Log (*.log);;Text Log (*.txt)"),
                                     &selected_filter, QFileDialog::DontUseNativeDialog);
    if (path.isEmpty()) return;
    // The old file is only replaced once every byte is on disk.
    if (const auto error = save_bytes(path, _ui->activityConsole->toPlainText().toLocal8Bit())) {
        display_error(this, save_failed_message(path, *error));
        return;
    }
    display_info(this, saved_message(path));
    activity_log(QStringLiteral("Activity log exported to: ") + QFileInfo(path).absoluteFilePath() +
                 QLatin1Char('\n'));
}

void MainWindow::activity_clear() {
    // Empties the console and leaves the activity file alone. The next text finds an empty last
    // block and so begins with a new stamp.
    _ui->activityConsole->clear();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Settings are saved first, while the widgets and the controller still hold the values. The
    // timer stops next, before the discovery worker, so that no new one is started behind it.
    write_settings();
    if (_hotplug_timer) _hotplug_timer->stop();
    if (_usbDetectorWorker) _usbDetectorWorker->shutdown();
    _update_tab->cancel_download_and_wait();
    // Set before the serial worker is shut down, so the session is already marked as ending while
    // that happens.
    _session->set_end_requested(true);
    _connection->shutdown_serial_worker();
    QMainWindow::closeEvent(event);
}

// The History tab opens the unit history and reads its first page: that waits until the tab is
// first shown, so the window's start does not pay for it.
void MainWindow::add_history_tab() {
    auto* page = new QWidget(_ui->tabWidget);
    page->setObjectName(QStringLiteral("tabHistory"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    _ui->tabWidget->insertTab(_ui->tabWidget->indexOf(_ui->tabActivity), page,
                              QStringLiteral("History"));
    // Scrolled like the other tall tabs, so building it later does not raise the window's minimum.
    auto* scroll = new QScrollArea(page);
    scroll->setObjectName(QStringLiteral("tabHistoryScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(scroll);
    // Makes the tab's content at most once: the search for an existing HistoryTab turns later
    // calls into no-ops. The lambda copies both pointers, because it outlives this method inside
    // the connection below.
    auto build = [page, scroll] {
        if (page->findChild<HistoryTab*>()) return;
        auto* history = new HistoryTab(scroll);
        scroll->setWidget(history);
        history->show();  // now, not after the next pass of the event loop
    };
    // The signal reports later changes of tab; if this page is already the current one, no signal
    // would come, so it is built here.
    if (_ui->tabWidget->currentWidget() == page) build();
    connect(_ui->tabWidget, &QTabWidget::currentChanged, page, [this, page, build](int index) {
        if (_ui->tabWidget->widget(index) == page) build();
    });
}

// The production station owns every port while it runs: the single-device panel and the Update
// tab stand aside until it stops.
void MainWindow::add_station_tab() {
    auto* station = new StationTab(_ui->tabWidget);
    _ui->tabWidget->addTab(station, QStringLiteral("Station"));
    // The station asks this for a reason not to start: a text refuses, an empty string allows it.
    station->set_start_check([this] {
        return _session->state() != UiState::DISCONNECTED
                   ? QStringLiteral("Disconnect the device first: the station needs every port.")
                   : QString();
    });
    if (station->autostart_requested()) {
        _ui->tabWidget->setCurrentWidget(station);
        // Waits for the event loop, so the station starts after the constructor has finished: the
        // connections below are made and the settings are loaded by then.
        QTimer::singleShot(0, station, &StationTab::start);
    }
    connect(station, &StationTab::running_changed, this, [this](bool running) {
        // Runs at both start and stop, so the same lines lock the panel and the tab and release
        // them again. The flag is set before update_update_button is called, so the new state is
        // in place by then.
        _ui->groupBoxConnection->setEnabled(!running);
        _ui->tabUpdate->setEnabled(!running);
        _station_running = running;
        update_update_button();
    });
    connect(station, &StationTab::activity, this,
            [this](const QString& text) { activity_log(text); });
}

}  // namespace tandrel::app
