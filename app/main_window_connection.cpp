// Connection panel and window states: placeholder bodies until the device worker is wired in.
#include "app/main_window.h"
#include "ui_main.h"

namespace tandrel::app {

// The state is stored before the refresh, so that update_ui_state can read the new value from
// _ui_state.
void MainWindow::set_ui_state(UiState new_state) {
    _ui_state = new_state;
    update_ui_state();
}
// Runs on each call of set_ui_state, even when the state set is the one already held; with an
// empty body the widgets stay as they are.
void MainWindow::update_ui_state() {}
void MainWindow::update_ui_state_connection() {}
void MainWindow::update_ui_state_module_id() {}
void MainWindow::update_ui_state_update() {}
void MainWindow::update_ui_state_deviceoutput() {}
void MainWindow::update_ui_state_log() {}
void MainWindow::serial_worker_init() {}
// The parameters in these empty bodies have no names, which keeps the signatures declared in the
// header without warnings about unused parameters.
void MainWindow::disconnect_serial(bool) {}
void MainWindow::shutdown_serial_worker() {}
void MainWindow::connect_clicked() {}
void MainWindow::connect_help_clicked() {}
void MainWindow::boot_device() {}
void MainWindow::clear_output() {}
void MainWindow::cleanup_serial_work() {}
void MainWindow::worker_thread_update_console(const QString&) {}
void MainWindow::worker_thread_serial_console(const QString&) {}
void MainWindow::worker_thread_update_connection_msg(const QString&) {}
void MainWindow::worker_thread_port_found(const QString&) {}
void MainWindow::apply_module_id(const QString&) {}
void MainWindow::apply_regcode(const QString&) {}
void MainWindow::apply_module_type(const QString&) {}
void MainWindow::show_error(const QString&) {}
void MainWindow::update_chip_type(const QString&) {}
void MainWindow::device_connected() {}

}  // namespace tandrel::app
