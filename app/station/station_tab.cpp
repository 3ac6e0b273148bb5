/*
 * Turns the job form into a station run and shows each slot's progress on a tile. start() checks
 * the files and then either launches at once or first downloads the network information on a
 * thread; download_ended() launches afterwards. Work on other threads reaches the widgets only
 * through lambdas queued to the GUI thread, where on_event() updates tiles and counters. _download
 * marks the first phase and _station the second, and stop() and the destructor end whichever is
 * there. _opened_job keeps what the form has no field for.
 */
#include "app/station/station_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <thread>

#include "station/latest_network_info.h"

namespace tandrel::app {

namespace {

constexpr int TILE_COLUMNS = 4;
constexpr const char* PASS_COLOUR = "#1e8e3e";
constexpr const char* FAIL_COLOUR = "#c5221f";
constexpr const char* CANCEL_COLOUR = "#80868b";
// The network-information choices, in the order of the combo box.
enum NetworkMode { NETWORK_FILE = 0, NETWORK_LATEST_SDK2 = 1, NETWORK_LATEST_SDK1 = 2 };

QString qs(const std::string& s) { return QString::fromStdString(s); }

// A blank field means the job has no such image, hence nullopt and not an image with an empty
// path. `opened` is the same field's image in the job last opened or saved.
std::optional<station::JobImage> image_of(const QLineEdit* edit,
                                          const std::optional<station::JobImage>& opened) {
    const QString text = edit->text().trimmed();
    if (text.isEmpty()) return std::nullopt;
    station::JobImage image{std::filesystem::path(text.toStdString()), {}};
    // An opened job's digest holds while its path is still the one shown.
    if (opened && opened->path == image.path) image.sha256 = opened->sha256;
    return image;
}

}  // namespace

// One download, shared between the tab and its thread. `job` and `plan` are filled before the
// thread starts, and the plain result fields are read only after it was joined, so `stop` alone
// has to be atomic. The thread must be joined before the last reference goes, because destroying a
// joinable std::thread ends the process.
struct StationTab::Download {
    station::Job job;
    station::NetworkInfoPlan plan;
    std::atomic_bool stop{false};
    std::thread thread;
    // Set by the download thread before it posts its end.
    QString file;
    // Empty means no error; download_ended() also stores a failed preparation here.
    QString error;
    // Tells a stop from a failure, which is reported with a message box.
    bool cancelled = false;
};

// Makes the slot usable as one word in an object name: "1-2.3" becomes "stationTile_1_2_3".
QString station_tile_name(const QString& slot) {
    QString name = slot;
    name.replace('.', '_').replace('-', '_');
    return QStringLiteral("stationTile_") + name;
}

StationTab::StationTab(QWidget* parent) : QWidget(parent) {
    // MainWindow::add_shortcuts() finds this tab and its start button by their object names, so a
    // new name has to be changed there too.
    setObjectName(QStringLiteral("tabStation"));
    auto* layout = new QVBoxLayout(this);

    // The job.
    auto* job_box = new QGroupBox(QStringLiteral("Job"), this);
    // Kept so that show_running() can hide the whole form at once.
    _job_box = job_box;
    auto* grid = new QGridLayout(job_box);
    auto* name_label = new QLabel(QStringLiteral("Name"), job_box);
    grid->addWidget(name_label, 0, 0);
    _job_name = new QLineEdit(job_box);
    _job_name->setObjectName(QStringLiteral("stationJobNameEdit"));
    name_label->setBuddy(_job_name);
    grid->addWidget(_job_name, 0, 1);
    _system_image = add_file_row(grid, 1, QStringLiteral("System image"),
                                 QStringLiteral("stationSystemImageEdit"));
    _user_app = add_file_row(grid, 2, QStringLiteral("User application"),
                             QStringLiteral("stationUserAppEdit"));
    _network_info = add_file_row(grid, 3, QStringLiteral("Network information"),
                                 QStringLiteral("stationNetworkInfoEdit"));
    _network_mode = new QComboBox(job_box);
    _network_mode->setObjectName(QStringLiteral("stationNetworkInfoModeCombo"));
    _network_mode->addItems(
        {QStringLiteral("File"), QStringLiteral("Latest SDK 2"), QStringLiteral("Latest SDK 1")});
    grid->addWidget(_network_mode, 3, 3);
    // Connected after the items were added, so it does not run for the first selection; "File" is
    // then current and the field is enabled already. The button's name is the one add_file_row()
    // makes from the field's.
    connect(_network_mode, &QComboBox::currentIndexChanged, this, [this](int index) {
        _network_info->setEnabled(index == NETWORK_FILE);
        if (auto* browse = findChild<QPushButton*>(QStringLiteral("stationNetworkInfoEditBrowse")))
            browse->setEnabled(index == NETWORK_FILE);
    });
    _ble_image = add_file_row(grid, 4, QStringLiteral("BLE image (Corvane)"),
                              QStringLiteral("stationBleImageEdit"));
    auto* options_row = new QHBoxLayout;
    _purge = new QCheckBox(QStringLiteral("Purge logs (a copy is kept)"), job_box);
    _purge->setObjectName(QStringLiteral("stationPurgeCheck"));
    _boot = new QCheckBox(QStringLiteral("Boot"), job_box);
    _boot->setObjectName(QStringLiteral("stationBootCheck"));
    _baud = new QSpinBox(job_box);
    _baud->setObjectName(QStringLiteral("stationBaudSpin"));
    _baud->setRange(station::MIN_BAUD, station::MAX_BAUD);
    // Has to follow setRange(): a new spin box ends at 99 and would cut this value down.
    _baud->setValue(115200);
    _baud->setSuffix(QStringLiteral(" baud"));
    auto* open_button = new QPushButton(QStringLiteral("Open Job..."), job_box);
    open_button->setObjectName(QStringLiteral("stationOpenJobButton"));
    auto* save_button = new QPushButton(QStringLiteral("Save Job..."), job_box);
    save_button->setObjectName(QStringLiteral("stationSaveJobButton"));
    options_row->addWidget(_purge);
    options_row->addWidget(_boot);
    options_row->addWidget(_baud);
    options_row->addStretch();
    options_row->addWidget(open_button);
    options_row->addWidget(save_button);
    // Spans all four columns: label, field, browse button and the mode combo.
    grid->addLayout(options_row, 5, 0, 1, 4);
    layout->addWidget(job_box);

    // Start/Stop and the counters.
    auto* bar = new QHBoxLayout;
    _start = new QPushButton(QStringLiteral("Start"), this);
    _start->setObjectName(QStringLiteral("stationStartButton"));
    QFont big = _start->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    _start->setFont(big);
    _passed = new QLabel(QStringLiteral("Passed: 0"), this);
    _passed->setObjectName(QStringLiteral("stationPassedLabel"));
    _failed = new QLabel(QStringLiteral("Failed: 0"), this);
    _failed->setObjectName(QStringLiteral("stationFailedLabel"));
    _rate = new QLabel(QStringLiteral("0 units/h"), this);
    _rate->setObjectName(QStringLiteral("stationRateLabel"));
    _unrecorded = new QLabel(this);
    _unrecorded->setObjectName(QStringLiteral("stationUnrecordedLabel"));
    _unrecorded->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(FAIL_COLOUR));
    // Shown by refresh_counters() once a record has failed.
    _unrecorded->hide();
    for (QLabel* l : {_passed, _failed, _rate}) l->setFont(big);
    _download_bar = new QProgressBar(this);
    _download_bar->setObjectName(QStringLiteral("stationDownloadProgress"));
    _download_bar->setRange(0, 100);
    _download_bar->setFormat(QStringLiteral("Downloading network information %p%"));
    _download_bar->hide();
    bar->addWidget(_start);
    bar->addWidget(_download_bar);
    bar->addSpacing(20);
    bar->addWidget(_passed);
    bar->addSpacing(20);
    bar->addWidget(_failed);
    bar->addSpacing(20);
    bar->addWidget(_rate);
    bar->addSpacing(20);
    bar->addWidget(_unrecorded);
    bar->addStretch();
    layout->addLayout(bar);

    // The tiles.
    auto* scroll = new QScrollArea(this);
    // Lets the tiles' widget take the width of the scroll area, which the column stretch below
    // then divides.
    scroll->setWidgetResizable(true);
    auto* tiles = new QWidget(scroll);
    _tiles_grid = new QGridLayout(tiles);
    _tiles_grid->setAlignment(Qt::AlignTop);
    // Unused columns get the same stretch, so a single tile takes a quarter of the width and not
    // all of it.
    for (int column = 0; column < TILE_COLUMNS; ++column) _tiles_grid->setColumnStretch(column, 1);
    scroll->setWidget(tiles);
    layout->addWidget(scroll, 1);

    _timer = new QTimer(this);
    _timer->setInterval(1000);
    connect(_timer, &QTimer::timeout, this, &StationTab::tick);
    // One button for both: what a click does is decided when it happens.
    connect(_start, &QPushButton::clicked, this, [this] { running() ? stop() : start(); });
    connect(open_button, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(
            this, QStringLiteral("Open Job"), QString(), QStringLiteral("Station job (*.json)"),
            nullptr, QFileDialog::DontUseNativeDialog);
        if (!path.isEmpty()) open_job(path);
    });
    connect(save_button, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getSaveFileName(
            this, QStringLiteral("Save Job"), QStringLiteral("job.json"),
            QStringLiteral("Station job (*.json)"), nullptr, QFileDialog::DontUseNativeDialog);
        if (!path.isEmpty()) save_job(path);
    });
    // Last, because open_job() writes into the widgets made above. Autostart needs a job that did
    // open, and only the flag is set here; the constructor starts nothing.
    const QString job = qEnvironmentVariable("TANDREL_STATION_JOB");
    if (!job.isEmpty() && open_job(job))
        _autostart = qEnvironmentVariable("TANDREL_STATION_AUTOSTART") == QLatin1String("1");
}

StationTab::~StationTab() {
    // The thread uses the Download through a raw pointer and has to end first. A finished file is
    // deleted here because download_ended(), which would take it over, no longer runs.
    if (_download) {
        _download->stop = true;
        if (_download->thread.joinable()) _download->thread.join();
        if (!_download->file.isEmpty()) QFile::remove(_download->file);
    }
    // Cancels every unit the safe way and waits until each result is recorded; events still
    // queued to this widget are dropped with it, the records are not.
    _station.reset();
    // Only after the station and its units have ended.
    remove_downloaded_file();
    // The tiles' frames are child widgets and go with the tab; their records are ours.
    qDeleteAll(_tiles);
    _tiles.clear();
}

// Fills columns 0 to 2 of `row` and leaves column 3 to the caller. The grid must already be
// installed on a widget, which becomes the parent and owner of the new ones. The browse button is
// named after the field with "Browse" added, and the constructor looks it up that way.
QLineEdit* StationTab::add_file_row(QGridLayout* grid, int row, const QString& label,
                                    const QString& name) {
    auto* parent = grid->parentWidget();
    auto* text = new QLabel(label, parent);
    grid->addWidget(text, row, 0);
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    // Named after its label, not after the group box around it.
    text->setBuddy(edit);
    edit->setPlaceholderText(QStringLiteral("none"));
    grid->addWidget(edit, row, 1);
    auto* browse = new QPushButton(QStringLiteral("Browse..."), parent);
    browse->setObjectName(name + QStringLiteral("Browse"));
    grid->addWidget(browse, row, 2);
    // Runs long after this method has returned, so it holds the field's pointer and a copy of the
    // label. A cancelled dialog gives an empty path and leaves the field alone.
    connect(browse, &QPushButton::clicked, this, [this, edit, label] {
        const QString path = QFileDialog::getOpenFileName(this, label, edit->text(), QString(),
                                                          nullptr, QFileDialog::DontUseNativeDialog);
        if (!path.isEmpty()) edit->setText(path);
    });
    return edit;
}

// Reads the form without checking it; the files are checked when the job is prepared. With a
// "Latest" mode the job has no network information yet, and text left in the greyed field is
// ignored.
station::Job StationTab::job_from_form() const {
    station::Job job;
    job.name = _job_name->text().toStdString();
    // Empty until a job has been opened or saved, in which case there are no digests to carry
    // over.
    const std::optional<station::Job>& o = _opened_job;
    job.system_image = image_of(_system_image, o ? o->system_image : std::nullopt);
    job.user_app = image_of(_user_app, o ? o->user_app : std::nullopt);
    if (_network_mode->currentIndex() == NETWORK_FILE) {
        job.network_info = image_of(_network_info, o ? o->network_info : std::nullopt);
        // With a blank field the source keeps its default, so the job does not claim a file it
        // lacks.
        if (job.network_info) job.network_info_source = station::NetworkInfoSource::FILE;
    } else {
        job.network_info_source = _network_mode->currentIndex() == NETWORK_LATEST_SDK1
                                      ? station::NetworkInfoSource::LATEST_SDK1
                                      : station::NetworkInfoSource::LATEST_SDK2;
    }
    job.ble_image = image_of(_ble_image, o ? o->ble_image : std::nullopt);
    job.purge_logs = _purge->isChecked();
    // Unticking Boot drops the check from this job only. _opened_job still holds it, so ticking
    // Boot again brings it back, unless a save in between has replaced _opened_job.
    job.boot = _boot->isChecked();
    // The tab has no field for the check: a job opened with one keeps it while it boots.
    if (job.boot && o) job.expect = o->expect;
    job.baud = static_cast<unsigned>(_baud->value());
    return job;
}

// Digests and the boot check are not shown; they stay in _opened_job, which open_job() sets beside
// this call.
void StationTab::show_job(const station::Job& job) {
    auto path = [](const std::optional<station::JobImage>& i) {
        return i ? qs(i->path.string()) : QString();
    };
    _job_name->setText(qs(job.name));
    _system_image->setText(path(job.system_image));
    _user_app->setText(path(job.user_app));
    _network_info->setText(path(job.network_info));
    // Any other source is shown as "File". A change of index also runs the handler that enables or
    // greys the file field.
    _network_mode->setCurrentIndex(
        job.network_info_source == station::NetworkInfoSource::LATEST_SDK2   ? NETWORK_LATEST_SDK2
        : job.network_info_source == station::NetworkInfoSource::LATEST_SDK1 ? NETWORK_LATEST_SDK1
                                                                             : NETWORK_FILE);
    _ble_image->setText(path(job.ble_image));
    _purge->setChecked(job.purge_logs);
    _boot->setChecked(job.boot);
    _baud->setValue(static_cast<int>(job.baud));
}

// Loads into a local first, so a file that cannot be read leaves the form and _opened_job as they
// were. The constructor relies on the result before it allows an autostart.
bool StationTab::open_job(const QString& path) {
    try {
        station::Job job = station::load_job(path.toStdString());
        _opened_job = job;
        show_job(job);
        Q_EMIT activity(QStringLiteral("Station job opened: ") + path + '\n');
        return true;
    } catch (const std::exception& e) {
        QMessageBox::warning(this, QStringLiteral("Open Job"),
                             QStringLiteral("The job was not opened:\n") + QString::fromUtf8(e.what()));
        return false;
    }
}

bool StationTab::save_job(const QString& path) {
    try {
        station::save_job(path.toStdString(), job_from_form());
        // Read back so that _opened_job matches the file just written, from which job_from_form()
        // then takes digests and the check.
        _opened_job = station::load_job(path.toStdString());
        Q_EMIT activity(QStringLiteral("Station job saved: ") + path + '\n');
        return true;
    } catch (const std::exception& e) {
        QMessageBox::warning(this, QStringLiteral("Save Job"),
                             QStringLiteral("The job was not saved:\n") + QString::fromUtf8(e.what()));
        return false;
    }
}

void StationTab::start() {
    if (running()) return;
    if (_start_check) {
        // The optional check answers with the reason against a start; an empty string allows it.
        const QString reason = _start_check();
        if (!reason.isEmpty()) {
            QMessageBox::warning(this, QStringLiteral("Station"), reason);
            return;
        }
    }
    const auto refuse = [this](const QString& why) {
        QMessageBox::warning(
            this, QStringLiteral("Station"),
            QStringLiteral("The station did not start; no unit was touched.\n") + why);
    };
    station::Job job = job_from_form();
    const bool latest = job.network_info_source == station::NetworkInfoSource::LATEST_SDK2 ||
                        job.network_info_source == station::NetworkInfoSource::LATEST_SDK1;
    station::NetworkInfoPlan plan;
    engine::Job images;
    try {
        // The files at hand first, read once: a bad one refuses the start before anything is
        // downloaded.
        images = station::prepare_station_job(job);
        if (latest) plan = station::plan_latest_network_info(job.network_info_source);
    } catch (const std::exception& e) {
        refuse(QString::fromUtf8(e.what()));
        return;
    }
    // For a download, `images` has only served as a check. download_ended() prepares the job again
    // once the file is there.
    if (!latest) {
        launch(std::move(job), std::move(images));
        return;
    }

    // Once per station, before any unit: the download runs on its own thread and Stop ends it.
    auto download = std::make_shared<Download>();
    download->job = job;
    download->plan = plan;
    // Set before the thread starts, because the lambdas it posts test _download to see whether
    // they still matter.
    _download = download;
    _download_bar->setValue(0);
    _download_bar->show();
    show_running(true);
    Q_EMIT activity(
        QStringLiteral("Station: downloading the %1 network information from %2\n")
            .arg(qs(station::latest_network_info_label(job.network_info_source)), plan.source));
    // The destructor joins the thread, so the tab outlives it. The lambdas run later, which is why
    // they test `self` once more.
    QPointer<StationTab> self(this);
    // A shared_ptr in the thread could become the last owner and destroy the std::thread from
    // within itself. The raw pointer is good until the join, and the weak one tells the posted
    // lambda whether the Download still exists.
    Download* raw = download.get();
    download->thread = std::thread([self, raw, weak = std::weak_ptr<Download>(download)] {
        // An exception leaving the thread function would end the process, so a cancel and an error
        // are each turned into a field for download_ended().
        try {
            raw->file = QString::fromStdString(
                station::download_latest_network_info(raw->plan, &raw->stop, [self](double f) {
                    QMetaObject::invokeMethod(
                        self.data(),
                        [self, f] {
                            // A queued report can run after the download has ended. A fraction of
                            // 0.5 shows as 50, and the clamp keeps the value within the bar's
                            // range.
                            if (self && self->_download)
                                self->_download_bar->setValue(std::clamp(int(f * 100), 0, 100));
                        },
                        Qt::QueuedConnection);
                }).string());
        } catch (const Canceled&) {
            raw->cancelled = true;
        } catch (const std::exception& e) {
            raw->error = QString::fromUtf8(e.what());
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, weak] {
                const auto d = weak.lock();
                // stop() handles the end itself. _download is then empty or a newer one, and this
                // late call does nothing.
                if (self && d && self->_download == d) self->download_ended(d);
            },
            Qt::QueuedConnection);
    });
}

// Runs on the GUI thread, called by the thread's posted lambda or by stop(), and ends in a launch,
// a cancel or an error. Pass a copy of the pointer and not _download itself, since the reset below
// would empty the reference.
void StationTab::download_ended(const std::shared_ptr<Download>& download) {
    if (download->thread.joinable()) download->thread.join();
    _download.reset();
    _download_bar->hide();
    if (!download->file.isEmpty()) {
        // Noted at once, so that remove_downloaded_file() can delete it after the run or after a
        // failure below.
        _downloaded_file = download->file;
        station::Job job = download->job;
        engine::Job images;
        try {
            // The job is prepared anew because start() checked it without any network information.
            // An error is stored and reported further down like a failed download.
            station::use_downloaded_network_info(job, download->file.toStdString(),
                                                 download->plan.source);
            images = station::prepare_station_job(job);
        } catch (const std::exception& e) {
            download->error = QString::fromUtf8(e.what());
        }
        if (download->error.isEmpty()) {
            Q_EMIT activity(QStringLiteral("Station: network information downloaded to %1\n")
                                .arg(download->file));
            // `true` because start() has already switched to the running view; otherwise
            // running_changed would be sent twice.
            launch(std::move(job), std::move(images), true);
            return;
        }
        // The file arrived but the job could not be prepared with it; the code below then reports
        // the error.
        remove_downloaded_file();
    }
    show_running(false);
    // The user asked for this, so it gets a line in the activity text and no message box.
    if (download->cancelled) {
        Q_EMIT activity(
            QStringLiteral("Station: the network-information download was cancelled; "
                           "no unit was touched\n"));
        return;
    }
    Q_EMIT activity(download->error + '\n');
    QMessageBox::warning(
        this, QStringLiteral("Station"),
        QStringLiteral("The station did not start; no unit was touched.\n") + download->error);
}

// Called once with true and once with false for a run, including one that ends during its
// download.
void StationTab::show_running(bool running) {
    // The job is fixed while the station runs: its form gives the tiles the room.
    _job_box->setVisible(!running);
    _start->setText(running ? QStringLiteral("Stop") : QStringLiteral("Start"));
    Q_EMIT running_changed(running);
}

// Can be called at any time: an empty name means there is nothing to delete, and clearing it makes
// a second call do nothing.
void StationTab::remove_downloaded_file() {
    if (_downloaded_file.isEmpty()) return;
    QFile::remove(_downloaded_file);
    _downloaded_file.clear();
}

void StationTab::launch(station::Job job, engine::Job images, bool shown_running) {
    // Ended tiles of an earlier run go; counters start again.
    for (Tile* t : std::as_const(_tiles)) {
        // Deleting the frame takes its labels along and removes it from the grid; the Tile is a
        // plain record and needs its own delete. The map must be cleared after this, or tile()
        // would hand out deleted tiles.
        delete t->frame;
        delete t;
    }
    _tiles.clear();
    _pass_count = _fail_count = _unrecorded_count = 0;
    refresh_counters();

    // A copy, so the values filled in for this run do not stay in _options.
    station::StationOptions options = _options;
    if (options.unit.units_root.empty())
        options.unit.units_root =
            QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation).toStdString();
    if (options.locations.empty()) options.locations = job.locations;
    options.records = station::RecordSettings{QStringLiteral("tandrel station tab"), _history_file, {}};
    QPointer<StationTab> self(this);
    // The event is copied into the queued lambda, which runs after this callback has returned and
    // its reference is gone.
    _station = std::make_unique<station::Station>(std::move(images), options, [self](const station::Event& e) {
        // From the station's threads to the GUI thread, in order.
        QMetaObject::invokeMethod(
            self.data(), [self, e] {
                if (self) self->on_event(e);
            },
            Qt::QueuedConnection);
    });
    // Started here and not in start(), so the time of a download does not lower the units per
    // hour.
    _run_clock.start();
    if (!shown_running) show_running(true);
    Q_EMIT activity(QStringLiteral("Station started: job \"%1\"\n").arg(qs(job.name)));
    _timer->start();
    // Events are queued, so the first one reaches on_event() only when control is back in the
    // event loop.
    _station->start();
}

// Ends the download or the station, whichever is active, and does nothing if there is neither. The
// GUI thread waits here until the work has ended.
void StationTab::stop() {
    if (_download) {
        // Within a fraction of a second: the download looks at its stop request that often.
        const auto download = _download;
        download->stop = true;
        if (download->thread.joinable()) download->thread.join();
        // A download that finished just before the stop still counts as cancelled. Without its
        // file name download_ended() cannot launch and takes the cancelled branch.
        if (!download->file.isEmpty()) QFile::remove(download->file);
        download->file.clear();
        download->cancelled = true;
        download_ended(download);
        return;
    }
    if (!_station) return;
    _station->stop();  // every unit cancelled the safe way; returns within about a second
    // Events already queued to the tab survive this and still reach on_event() later. Their tiles
    // stay until the next launch().
    _station.reset();
    remove_downloaded_file();
    _timer->stop();
    // One last update, as the timer no longer runs.
    tick();
    show_running(false);
}

// Finds the slot's tile or makes it at the slot's first event, so tiles stand in the order in
// which slots were first heard of. The reference is good until the next launch() or the end of the
// tab.
StationTab::Tile& StationTab::tile(const QString& slot) {
    // value() gives null for an unknown slot without adding an entry, which operator[] would do.
    if (Tile* t = _tiles.value(slot)) return *t;
    auto* t = new Tile;
    auto* frame = new QFrame(_tiles_grid->parentWidget());
    frame->setObjectName(station_tile_name(slot));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setMinimumWidth(200);
    // The width hint is ignored so that a long text cannot widen its column; the minimum above
    // still holds. In height the frame does not grow beyond its content.
    frame->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Maximum);
    auto* v = new QVBoxLayout(frame);
    auto* slot_label = new QLabel(slot, frame);
    slot_label->setObjectName(QStringLiteral("slot"));
    QFont bold = slot_label->font();
    bold.setBold(true);
    slot_label->setFont(bold);
    t->module = new QLabel(frame);
    t->module->setObjectName(QStringLiteral("moduleId"));
    t->step = new QLabel(frame);
    t->step->setObjectName(QStringLiteral("step"));
    t->step->setWordWrap(true);
    t->bar = new QProgressBar(frame);
    t->bar->setObjectName(QStringLiteral("progress"));
    t->elapsed = new QLabel(frame);
    t->elapsed->setObjectName(QStringLiteral("elapsed"));
    t->verdict = new QLabel(frame);
    t->verdict->setObjectName(QStringLiteral("verdict"));
    t->verdict->setAlignment(Qt::AlignCenter);
    t->verdict->setWordWrap(true);
    QFont huge = t->verdict->font();
    huge.setPointSizeF(huge.pointSizeF() * 2.2);
    huge.setBold(true);
    t->verdict->setFont(huge);
    t->record = new QLabel(frame);
    t->record->setObjectName(QStringLiteral("record"));
    t->record->setWordWrap(true);
    t->record->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(FAIL_COLOUR));
    t->record->hide();
    // By default a label renders text that looks like HTML as rich text. Module ids, firmware
    // lines and error texts have to appear as they are.
    for (QLabel* l : {slot_label, t->module, t->step, t->elapsed, t->verdict, t->record})
        l->setTextFormat(Qt::PlainText);
    v->addWidget(slot_label);
    v->addWidget(t->module);
    v->addWidget(t->step);
    v->addWidget(t->bar);
    v->addWidget(t->elapsed);
    v->addWidget(t->verdict);
    v->addWidget(t->record);
    t->frame = frame;
    // Taken before the insert, so the first tile gets 0. The sixth has index 5 and goes to row 5 /
    // 4 = 1, column 5 % 4 = 1.
    const int index = static_cast<int>(_tiles.size());
    _tiles_grid->addWidget(frame, index / TILE_COLUMNS, index % TILE_COLUMNS);
    _tiles.insert(slot, t);
    return *t;
}

// An empty colour removes the style sheet, so a tile without a verdict shows no coloured badge.
void StationTab::set_verdict(Tile& t, const QString& text, const QString& colour) {
    t.verdict->setText(text);
    t.verdict->setStyleSheet(colour.isEmpty() ? QString()
                                              : QStringLiteral("QLabel { color: white; background: %1; "
                                                               "border-radius: 6px; padding: 6px; }")
                                                    .arg(colour));
}

// Runs on the GUI thread in the order the events were posted. UNIT resets a tile for the next
// unit, STEP and PROGRESS move it along, RESULT gives the verdict and RECORD reports a failed
// record.
void StationTab::on_event(const station::Event& e) {
    using station::EventKind;
    // Handled before tile(), which would otherwise make a tile for it.
    if (e.kind == EventKind::SUMMARY) {
        Q_EMIT activity(QStringLiteral("Station stopped: %1\n").arg(qs(engine::event_text(e))));
        return;
    }
    Tile& t = tile(qs(e.slot));
    if (!e.module_id.empty()) t.module->setText(QStringLiteral("Module ") + qs(e.module_id));
    switch (e.kind) {
        case EventKind::UNIT:
            // The slot now holds another unit, so the last one's id must not remain.
            t.module->clear();
            t.step->setText(QStringLiteral("waiting"));
            t.bar->setRange(0, 100);
            t.bar->setValue(0);
            // Starting the clock and clearing `ended` makes tick() count this tile's seconds
            // again.
            t.clock.start();
            t.ended = false;
            t.record->hide();
            set_verdict(t, QString(), QString());
            break;
        case EventKind::STEP:
            t.step->setText(QString::fromLatin1(engine::step_name(e.step)));
            // The bar shows the current step and not the whole unit, so it begins at zero each
            // time.
            t.bar->setRange(0, 100);
            t.bar->setValue(0);
            break;
        case EventKind::PROGRESS:
            // 300 of 1200 shows as 25; a total of zero shows 0 and avoids the division.
            t.bar->setValue(e.total ? static_cast<int>(e.done * 100 / e.total) : 0);
            break;
        case EventKind::RESULT: {
            // Keeps tick() from overwriting the final time, which comes from the event and is
            // shown in tenths of a second.
            t.ended = true;
            t.elapsed->setText(QStringLiteral("%1 s").arg(e.duration_s(), 0, 'f', 1));
            // Only PASS and FAIL are counted, so skipped and cancelled units do not change the
            // units per hour.
            switch (e.result) {
                case station::Result::PASS:
                    ++_pass_count;
                    // A checked unit shows what its firmware said it is.
                    if (e.check && !e.check->version.empty())
                        t.step->setText(QStringLiteral("running version ") + qs(e.check->version));
                    else if (e.check)
                        t.step->setText(QStringLiteral("running: ") + qs(e.check->line));
                    else
                        t.step->setText(QStringLiteral("done"));
                    t.bar->setValue(100);
                    set_verdict(t, QStringLiteral("PASS"), PASS_COLOUR);
                    break;
                case station::Result::FAIL:
                    ++_fail_count;
                    // The verdict stays short enough to read from across the bench; the reason
                    // sits where the step was.
                    set_verdict(t, QStringLiteral("FAIL"), FAIL_COLOUR);
                    t.step->setText(QString::fromLatin1(engine::step_name(e.step)) +
                                    QStringLiteral(": ") + qs(e.error()));
                    break;
                case station::Result::SKIPPED:
                    // Not a unit of ours: nothing was programmed and nothing failed.
                    set_verdict(t, qs(e.error()), CANCEL_COLOUR);
                    t.step->setText(QStringLiteral("not programmed"));
                    break;
                case station::Result::CANCELLED:
                    // The step text is left alone and shows where the unit was when it was
                    // cancelled.
                    set_verdict(t, QStringLiteral("CANCELLED"), CANCEL_COLOUR);
                    break;
            }
            Q_EMIT activity(qs(engine::event_text(e)) + '\n');
            refresh_counters();
            break;
        }
        case EventKind::RECORD:
            // A successful record is not announced. A failed one has its own label and counter and
            // leaves the verdict alone, so a tile can show PASS and NOT RECORDED together.
            if (!e.recorded) {
                ++_unrecorded_count;
                t.record->setText(QStringLiteral("NOT RECORDED: ") + qs(e.record_error));
                t.record->show();
                Q_EMIT activity(qs(engine::event_text(e)) + '\n');
                refresh_counters();
            }
            break;
        default: break;
    }
}

void StationTab::refresh_counters() {
    _passed->setText(QStringLiteral("Passed: %1").arg(_pass_count));
    _failed->setText(QStringLiteral("Failed: %1").arg(_fail_count));
    _unrecorded->setText(QStringLiteral("Not recorded: %1").arg(_unrecorded_count));
    _unrecorded->setVisible(_unrecorded_count > 0);
    // Milliseconds to hours. With 30 passed and 2 failed after 30 minutes the rate is 32 / 0.5 =
    // 64 units/h. Before the first run the clock is not valid and the rate stays 0.
    const double hours = _run_clock.isValid() ? _run_clock.elapsed() / 3600000.0 : 0;
    const int ended = _pass_count + _fail_count;
    _rate->setText(hours > 0 && ended > 0 ? QStringLiteral("%1 units/h").arg(qRound(ended / hours))
                                          : QStringLiteral("0 units/h"));
}

// Updates tiles whose unit is still under way, in whole seconds: 59999 ms shows as 59 s. A tile
// whose clock was never started has no time to show and is passed over.
void StationTab::tick() {
    for (Tile* t : std::as_const(_tiles))
        if (!t->ended && t->clock.isValid())
            t->elapsed->setText(QStringLiteral("%1 s").arg(t->clock.elapsed() / 1000));
    refresh_counters();
}

}  // namespace tandrel::app
