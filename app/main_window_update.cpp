// Update tab: placeholder bodies until the update workflow is wired in.
#include <QProgressDialog>

#include "app/main_window.h"
#include "ui_main.h"

namespace tandrel::app {

// Gives the update members of MainWindow empty bodies, so calling one returns at once, ignores its
// arguments and changes neither the window nor a device.
void MainWindow::findFile(const QString&, QLineEdit*, const QString&) {}
void MainWindow::network_info_update_mode_changed(int) {}
void MainWindow::downloadNetworkImage() {}
void MainWindow::perform_update() {}
void MainWindow::perform_update_module() {}
void MainWindow::perform_update_ble() {}
std::pair<FileDownloaderWorker*, QProgressDialog*> MainWindow::create_download_worker(
    const QString&, const QString&, const QString&) {
    // Both pointers are null: a caller has to test them before using the worker or the dialog.
    return {nullptr, nullptr};
}
void MainWindow::update_begin(const QString&) {}
void MainWindow::update_step_begin(const QString&) {}
void MainWindow::update_progress(quint64) {}
void MainWindow::update_complete() {}

}  // namespace tandrel::app
