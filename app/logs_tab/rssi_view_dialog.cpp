/*
 * Lays out a splitter with the value list on the left and the chart on the right, fills both from
 * one set of values, and writes either to a file. Values enter through load_rssi_values, which
 * keeps them in rssi_values and, joined as text, in rssi_text; saving writes that text, not the
 * widget's content. The save and export actions come in pairs: a slot asks for a path, then a
 * second method writes to it and reports the outcome. The names they propose derive from
 * default_filename, set once in the constructor.
 */
#include "app/logs_tab/rssi_view_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QStringList>

#include "app/logs_tab/log_files.h"
#include "app/logs_tab/rssi_chart.h"
#include "app/logs_tab/rssi_scan.h"
#include "app/message_boxes/message_boxes.h"
#include "ui_RSSIViewDialog.h"

namespace tandrel::app {

namespace {

const QString TEXT_FILTERS = QStringLiteral("Text Log (*.log);;Text Log (*.txt)");

}  // namespace

// "dump.BIN" gives "dump.log", and "dump.log" gives "dump.log.log". A folder in front of the name
// is kept.
std::optional<QString> rssi_default_filename(const std::optional<QString>& log_filename) {
    if (!log_filename) return std::nullopt;
    const QString& name = *log_filename;
    const QLatin1String bin(".bin");
    // Only the suffix: a folder named x.bin.logs stays as it is.
    if (name.endsWith(bin, Qt::CaseInsensitive)) {
        return name.left(name.size() - bin.size()) + QStringLiteral(".log");
    }
    return name + QStringLiteral(".log");
}

QString rssi_truncation_note(const RssiScan& scan) {
    // The order of the arg() calls matters: each fills the lowest marker left, so the total goes
    // to %1 and the number kept to %2.
    return QStringLiteral(
               "The log holds %1 RSSI values, far more than a module's log; only the first %2 "
               "are shown and saved.")
        .arg(scan.total)
        .arg(scan.samples.size());
}

RSSIViewDialog::RSSIViewDialog(QWidget* parent, std::vector<std::int32_t> values,
                               std::optional<QString> log_filename,
                               std::vector<std::optional<std::string>> sample_times)
    : QDialog(parent), _ui(std::make_unique<Ui::RSSIViewDialog>()) {
    // Creates the form's widgets, so it comes before anything that reaches through _ui.
    _ui->setupUi(this);
    connect(_ui->btnSave, &QPushButton::clicked, this, &RSSIViewDialog::save_file);
    // Enter saves the values (the dialog's one action), Escape closes it.
    _ui->btnSave->setDefault(true);

    // The chart sits beside the list of values; both stay in the form's place for the list.
    _chart = new RssiChart(this);
    auto* export_button = new QPushButton(QStringLiteral("Export Chart"), this);
    export_button->setObjectName(QStringLiteral("btnExportChart"));
    _ui->horizontalLayout->insertWidget(1, export_button);
    connect(export_button, &QPushButton::clicked, this, &RSSIViewDialog::export_chart);

    // Read before the splitter takes the text area: that move removes it from the layout, and its
    // index could no longer be found.
    const int text_at = _ui->verticalLayout->indexOf(_ui->textRSSI);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("splitterRSSI"));
    splitter->addWidget(_ui->textRSSI);
    splitter->addWidget(_chart);
    // Extra width is shared 1 to 3, the same proportion as the starting sizes of 140 and 420.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    splitter->setSizes({140, 420});
    _ui->verticalLayout->insertWidget(text_at, splitter, 1);

    default_filename = rssi_default_filename(log_filename);
    // Comes last because it fills the text area and the chart, which must both exist by now.
    load_rssi_values(std::move(values), std::move(sample_times));
}

// Defined here, where ui_RSSIViewDialog.h makes the form's type complete: the unique_ptr needs
// that to delete it, and the header has just a forward declaration.
RSSIViewDialog::~RSSIViewDialog() = default;

void RSSIViewDialog::load_rssi_values(std::vector<std::int32_t> values,
                                      std::vector<std::optional<std::string>> sample_times) {
    rssi_values = std::move(values);
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(rssi_values.size()));
    for (const auto value : rssi_values) lines.append(QString::number(value));
    // Line feeds go between values, not after the last: -60 and -61 give "-60\n-61".
    rssi_text = lines.join(QLatin1Char('\n'));
    if (!rssi_values.empty()) _ui->textRSSI->setPlainText(rssi_text);
    _chart->set_samples(rssi_values, sample_times);
}

void RSSIViewDialog::show_note(const QString& text) {
    // Found again by its object name, so a second note replaces the text of the first instead of
    // adding another label.
    auto* note = findChild<QLabel*>(QStringLiteral("lblRssiNote"));
    if (!note) {
        note = new QLabel(this);
        note->setObjectName(QStringLiteral("lblRssiNote"));
        note->setTextFormat(Qt::PlainText);
        note->setWordWrap(true);
        _ui->verticalLayout->insertWidget(0, note);
    }
    note->setText(text);
}

void RSSIViewDialog::save_file() {
    if (rssi_values.empty()) {
        display_error(this, QStringLiteral("No RSSI data!"));
        return;
    }
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save RSSI Log As"), default_filename.value_or(QString()),
        TEXT_FILTERS, nullptr, QFileDialog::DontUseNativeDialog);
    // An empty path means that the user cancelled.
    if (path.isEmpty()) return;
    save_to(path);
}

void RSSIViewDialog::save_to(const QString& path) {
    // save_bytes returns an error on failure and nothing on success, so entering this branch means
    // the write failed.
    if (const auto error = save_bytes(path, rssi_text.toUtf8())) {
        display_error(this, save_failed_message(path, *error));
        return;
    }
    display_info(this, saved_message(path));
}

void RSSIViewDialog::export_chart() {
    QString proposal = QStringLiteral("rssi.png");
    if (default_filename) {
        // Puts the picture beside the proposed log: "/logs/dump.log" gives "/logs/dump-rssi.png".
        // completeBaseName drops just the last suffix, so "a.b.log" gives "a.b-rssi.png".
        const QFileInfo info(*default_filename);
        proposal = info.dir().filePath(info.completeBaseName() + QStringLiteral("-rssi.png"));
    }
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Export RSSI Chart As"),
                                                      proposal, QStringLiteral("PNG Image (*.png)"),
                                                      nullptr, QFileDialog::DontUseNativeDialog);
    if (path.isEmpty()) return;
    export_chart_to(path);
}

void RSSIViewDialog::export_chart_to(const QString& path) {
    if (const auto error = _chart->export_png(path)) {
        display_error(this, save_failed_message(path, *error));
        return;
    }
    display_info(this, saved_message(path));
}

}  // namespace tandrel::app
