// Device Logs tab: the menus exist so the window is whole; their actions follow.
#include <QAction>
#include <QMenu>

#include "app/main_window.h"
#include "ui_main.h"

namespace tandrel::app {

// Creates the actions first and then hangs them in three menus on widgets of the form, so _ui must
// be set up before this runs. It connects no action to a slot.
void MainWindow::load_ui_log() {
    // The window is the parent of each action and so deletes it; a menu that lists an action does
    // not own it.
    auto make = [this](const char* text, bool enabled) {
        auto* action = new QAction(QString::fromUtf8(text), this);
        action->setEnabled(enabled);
        return action;
    };
    logMenuActionLoadDevice = make("Load From Device", true);
    logMenuActionLoadFile = make("Load From File", true);
    // Saving, exporting and converting start disabled, while loading and purging can be chosen
    // from the start.
    logMenuActionSaveFile = make("Save To File", false);
    logMenuActionExportTextFile = make("Export Text File", false);
    logMenuActionPurge = make("Purge Device Log", true);
    logMenuActionRSSI = make("Convert RSSI", false);
    // The menus have the window as parent too, because setMenu does not take ownership of them.
    auto* load = new QMenu(this);
    load->addAction(logMenuActionLoadDevice);
    load->addAction(logMenuActionLoadFile);
    _ui->logMenuLoad->setMenu(load);
    auto* save = new QMenu(this);
    save->addAction(logMenuActionSaveFile);
    save->addAction(logMenuActionExportTextFile);
    _ui->logMenuSave->setMenu(save);
    auto* options = new QMenu(this);
    options->addAction(logMenuActionPurge);
    options->addAction(logMenuActionRSSI);
    _ui->logMenuOptions->setMenu(options);
}
void MainWindow::apply_log_data(const QByteArray&) {}
void MainWindow::log_load_device() {}
void MainWindow::log_loaded(const QByteArray&) {}
void MainWindow::log_process_done() {}
void MainWindow::log_load_file() {}
void MainWindow::log_save_file() {}
void MainWindow::log_export_text_file() {}
void MainWindow::log_purge() {}
void MainWindow::log_convert_rssi() {}

}  // namespace tandrel::app
