#include "app/connection/connection_controller.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <QTextCursor>

#include "app/connection/device_output.h"
#include "app/logs_tab/log_files.h"
#include "app/message_boxes/message_boxes.h"
#include "ui_main.h"

namespace tandrel::app {

ConnectionController::ConnectionController(Ui_main* form, QWidget* window,
                                           const QString* last_browsed_path)
    : QObject(window), _form(form), _window(window), _last_browsed_path(last_browsed_path) {
    auto& ui = *_form;
    ui.consoleSerial->setMaximumBlockCount(DEVICE_OUTPUT_MAX_LINES);

    _output_timestamps = new QCheckBox(QStringLiteral("Time stamps"), ui.tabDeviceOutput);
    _output_timestamps->setObjectName(QStringLiteral("checkBoxOutputTimestamps"));
    _output_timestamps->setToolTip(QStringLiteral("Begin each line of output with the time"));
    _output_save = new QPushButton(QStringLiteral("Save..."), ui.tabDeviceOutput);
    _output_save->setObjectName(QStringLiteral("btnOutputSave"));
    _output_save->setToolTip(QStringLiteral("Save the output shown to a file"));
    _output_record = new QCheckBox(QStringLiteral("Write to file"), ui.tabDeviceOutput);
    _output_record->setObjectName(QStringLiteral("checkBoxOutputRecord"));
    _output_record->setToolTip(
        QStringLiteral("Write the output to a file as it arrives, e.g. a unit's boot log"));
    const int clear_at = ui.horizontalLayout->indexOf(ui.btnOutputClear);
    ui.horizontalLayout->insertWidget(clear_at, _output_record);
    ui.horizontalLayout->insertWidget(clear_at, _output_save);
    ui.horizontalLayout->insertWidget(clear_at, _output_timestamps);
    connect(_output_save, &QPushButton::clicked, this, &ConnectionController::save_device_output);
    connect(_output_record, &QCheckBox::clicked, this, &ConnectionController::record_device_output);

    _reconnect_automatically =
        new QCheckBox(QStringLiteral("Reconnect automatically"), ui.centralwidget);
    _reconnect_automatically->setObjectName(QStringLiteral("checkBoxReconnectAutomatically"));
    _reconnect_automatically->setToolTip(
        QStringLiteral("With \"Auto\": after a unit is unplugged, connect to the next one "
                       "plugged in"));
    ui.horizontalLayoutConnect->addWidget(_reconnect_automatically);
}

ConnectionController::~ConnectionController() = default;

bool ConnectionController::reconnect_automatically() const {
    return _reconnect_automatically->isChecked();
}

void ConnectionController::set_reconnect_automatically(bool on) {
    _reconnect_automatically->setChecked(on);
}

void ConnectionController::clear_output() {
    _form->consoleSerial->clear();
    _output_at_line_start = true;
}

void ConnectionController::append_device_output(const QString& text) {
    QString shown = text;
    if (_output_timestamps->isChecked()) {
        const QString stamp =
            QDateTime::currentDateTime().toString(QStringLiteral("[HH:mm:ss.zzz] "));
        shown = stamp_output_lines(text, stamp, _output_at_line_start);
    } else if (!text.isEmpty()) {
        _output_at_line_start = text.endsWith(QLatin1Char('\n'));
    }
    QTextCursor cursor = _form->consoleSerial->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(shown);
    _form->consoleSerial->setTextCursor(cursor);
    if (_output_record_file) {
        const QByteArray bytes = shown.toUtf8();
        if (_output_record_file->write(bytes) != bytes.size() || !_output_record_file->flush()) {
            stop_recording_device_output(_output_record_file->errorString());
        }
    }
}

void ConnectionController::save_device_output() {
    const QString path = QFileDialog::getSaveFileName(
        _window, QStringLiteral("Save Device Output As"),
        QDir(*_last_browsed_path).filePath(QStringLiteral("device_output.log")),
        QStringLiteral("Text Log (*.log);;Text (*.txt);;All Files (*)"), nullptr,
        QFileDialog::DontUseNativeDialog);
    if (path.isEmpty()) return;
    if (const auto error = save_bytes(path, _form->consoleSerial->toPlainText().toUtf8())) {
        display_error(_window, save_failed_message(path, *error));
        return;
    }
    display_info(_window, saved_message(path));
}

void ConnectionController::record_device_output(bool on) {
    if (!on) {
        if (_output_record_file) {
            emit activity(QStringLiteral("Device output no longer written to ") +
                          _output_record_file->fileName() + QLatin1Char('\n'));
            _output_record_file.reset();
        }
        return;
    }
    const QString path = QFileDialog::getSaveFileName(
        _window, QStringLiteral("Write Device Output To"),
        QDir(*_last_browsed_path).filePath(QStringLiteral("device_output.log")),
        QStringLiteral("Text Log (*.log);;Text (*.txt);;All Files (*)"), nullptr,
        QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty()) {
        _output_record->setChecked(false);
        return;
    }
    auto file = std::make_unique<QFile>(path);
    // Appending keeps what an earlier session wrote: a unit's log may span several runs.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        _output_record->setChecked(false);
        display_error(_window, QStringLiteral("Writing to ") + QFileInfo(path).fileName() +
                                   QStringLiteral(" failed:\n") + file->errorString());
        return;
    }
    _output_record_file = std::move(file);
    emit activity(QStringLiteral("Device output written to ") + path + QLatin1Char('\n'));
}

void ConnectionController::stop_recording_device_output(const QString& reason) {
    const QString name = _output_record_file ? _output_record_file->fileName() : QString();
    _output_record_file.reset();
    _output_record->setChecked(false);
    emit error(QStringLiteral("Writing the device output to ") + name +
               QStringLiteral(" failed:\n") + reason);
}

}  // namespace tandrel::app
