/*
 * Sets a window's device list and presses Connect, and answers modal dialogs from timers. A modal
 * dialog blocks the code that opened it but still delivers timer events, so ModalAnswers and
 * ModalScript look at the active modal widget every 10 ms and act from there. Either one must
 * exist before the action that opens the dialog. ModalAnswers applies a standing rule to each kind
 * of dialog, while ModalScript works through a list of steps such as those built by the functions
 * at the end.
 */
#include "tests/app/support/window_driver.h"
#include "tests/app/support/file_dialog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QJsonObject>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <QtTest/QTest>

#include "app/shell/main_window.h"
#include "ui_main.h"

namespace tandrel::test {

bool select_port(app::MainWindow& window, const QString& port, const QString& display,
                 const QString& chip) {
    const QJsonObject detail{{"DisplayName", display},
                             {"ChipType", chip.isEmpty() ? QJsonValue() : QJsonValue(chip)},
                             {"VID", QJsonValue()},
                             {"PID", QJsonValue()},
                             {"interfaceNum", QJsonValue()}};
    window.setSerialDeviceList(app::DeviceMap{app::DeviceEntry{port, detail}});
    const auto index = static_cast<int>(window._connected_device_list.indexOf(std::optional(port)));
    // indexOf gives -1 for a port that is not listed, and index 0 is the "Auto" entry, so neither
    // counts as having found the port.
    if (index <= 0) return false;
    window._ui->comboBoxSerialDevice->setCurrentIndex(index);
    return true;
}

bool press_connect(app::MainWindow& window, const QString& port, const QString& display,
                   const QString& chip) {
    if (!select_port(window, port, display, chip)) return false;
    QTest::mouseClick(window._ui->btnConnect, Qt::LeftButton);
    return true;
}

ModalAnswers::ModalAnswers() {
    _timer.setInterval(10);
    connect(&_timer, &QTimer::timeout, this, [this] { poll(); });
    _timer.start();
}

void ModalAnswers::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        // A box that on_box handles is neither recorded nor closed here. If it stays open, the
        // next poll passes it to on_box again, so the action must cope with repeated calls.
        if (on_box && on_box(box)) return;
        titles << box->windowTitle();
        texts << box->text();
        const bool has_cancel = box->button(QMessageBox::Cancel) != nullptr;
        // A box offering OK and Cancel gets Cancel unless ok_to_questions is set; one without
        // Cancel gets OK either way.
        box->done(has_cancel && !ok_to_questions ? QMessageBox::Cancel : QMessageBox::Ok);
    } else if (auto* progress = qobject_cast<QProgressDialog*>(modal)) {
        if (on_progress) on_progress(progress);
    } else if (auto* files = qobject_cast<QFileDialog*>(modal)) {
        if (!on_file_dialog || !on_file_dialog(files)) files->reject();
    } else if (on_dialog) {
        on_dialog(modal);
    }
}

ModalScript::ModalScript(std::vector<Step> steps) : _steps(std::move(steps)) {
    connect(&_timer, &QTimer::timeout, this, [this] {
        QWidget* modal = QApplication::activeModalWidget();
        // A widget is offered to a step once. If the step returns false, the same step waits for a
        // different widget and does not retry this one.
        if (modal == nullptr || modal == _last || _next >= _steps.size()) return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen << QStringLiteral("box|%1|%2").arg(box->windowTitle(), box->text());
        } else {
            seen << QStringLiteral("%1|%2").arg(modal->metaObject()->className(),
                                                modal->windowTitle());
        }
        _last = modal;
        if (_steps[_next](modal)) ++_next;
    });
    _timer.start(10);
}

ModalScript::Step choose_file(const QString& path, QStringList* filters, QString* proposed) {
    // The step runs later and captures by value, so the strings behind filters and proposed must
    // outlive the script.
    return [=](QWidget* w) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        if (dialog == nullptr) return false;
        if (filters) *filters = dialog->nameFilters();
        if (proposed) *proposed = dialog->selectedFiles().value(0);
        select_file(dialog, path);
        // Queued, so the dialog closes after the step has returned and the script has moved on.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        return true;
    };
}

ModalScript::Step cancel_dialog() {
    return [](QWidget* w) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (dialog == nullptr) return false;
        QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
        return true;
    };
}

ModalScript::Step press(QMessageBox::StandardButton button) {
    return [button](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        // A box without the wanted button gives null; the step then returns false and stays
        // pending.
        QAbstractButton* wanted = box ? box->button(button) : nullptr;
        if (wanted == nullptr) return false;
        wanted->click();
        return true;
    };
}

ModalScript::Step ok() {
    return press(QMessageBox::Ok);
}

}  // namespace tandrel::test
