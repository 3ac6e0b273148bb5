// The BLE adapter's firmware update, carried out on the worker thread by the Unit's BLE step (the
// procedure runs on a private event loop inside tandrel_ble_update, which the stop token
// reaches); this file reads the Corvane's module first and words the adapter's answers.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "app/background_processes/serial_worker.h"
#include "app/background_processes/update_messages.h"
#include "common/qt_text.h"
#include "common/text.h"
#include "engine/device_kind.h"
#include "engine/job.h"
#include "tools/ble/adapter_ports.h"
#include "tools/device/errors.h"
#include "velqa_async/errors.h"

namespace tandrel::app {
namespace {

// The adapter's answers as activity lines the user reads.
std::string answer_line(const std::string& which, const std::string& text) {
    return (which == "final" ? "BLE adapter's final answer: "
                             : "BLE adapter's answer to the update command: ") +
           text + "\n";
}

}  // namespace

void SerialWorker::read_paired_module() {
    const std::string module_port = ble::paired_module_port(*_port_lister, _serialPortName);
    _unit->set_ports({{}, module_port, _serialPortName, &engine::CORVANE_MODULE});
    _retries_reported = 0;
    if (module_port.empty()) {
        // An adapter alone (no module listed beside it): its run is the adapter's only.
        _logger->info("no module listed beside the adapter at {}", _serialPortName);
        return;
    }
    // Captured the way the catalogue's Corvane module is: no bridge to reset it, nobody asked.
    try {
        unit_step([&] { _unit->connect(BAUD_RATE); });
        _open_port = nullptr;
        _unit->close();
        emit update_module_id(qtext(_unit->module_id()));
        emit update_reg_code(qtext(_unit->registration_code()));
    } catch (const device::CancelledError&) {
        _open_port = nullptr;
        _unit->close();
        throw;
    } catch (const std::exception& e) {
        _open_port = nullptr;
        _unit->close();
        constexpr std::string_view LINE_SPACE = " \t\r\n";
        throw device::DeviceError("The module of this Corvane (" + module_port +
                                  ") did not give its ID and registration code, so the adapter "
                                  "was not programmed: " +
                                  strip(e.what(), LINE_SPACE));
    }
}

void SerialWorker::_do_update_ble(const std::string& bleImagePath) {
    as_run([&] { update_ble_run(bleImagePath); });
}

void SerialWorker::update_ble_run(const std::string& bleImagePath) {
    emit update_begin(qtext(update_begin_message(bleImagePath)));
    // The image is read once and checked (empty, over the adapter's limit) before the module or
    // the adapter is touched; what is sent and recorded are these bytes.
    engine::JobRequest request;
    request.ble_image = engine::ImageChoice{bleImagePath, {}, "file"};
    const engine::Job job = engine::prepare_job(request);
    // The unit first: a record must name the module the adapter belongs to.
    read_paired_module();
    emit update_console(qtext("Programming " + bleImagePath + " ..."));

    _ble_answers.clear();
    const auto& answers = _ble_answers;
    auto show_answers = [&] {
        for (const auto& [which, text] : answers)
            emit update_console(qtext(answer_line(which, text)));
    };
    try {
        unit_step([&] { engine::run_job_steps(*_unit, job); });
    } catch (const device::CancelledError&) {
        emit update_console(QStringLiteral(" cancelled\n"));
        throw;
    } catch (const velqa::ResyncError& e) {
        if (!answers.empty()) {
            emit update_console(QStringLiteral("\n"));
            show_answers();
        }
        // The protocol's own word alone tells a technician nothing.
        throw device::DeviceError(
            std::string("The BLE adapter reset the link and dropped the update (") + e.what() +
            ")");
    } catch (...) {
        if (!answers.empty()) {
            emit update_console(QStringLiteral("\n"));
            show_answers();
        }
        throw;
    }
    step_ended();
    emit update_console(QStringLiteral(" Done\n"));
    show_answers();
    emit update_complete();
}

}  // namespace tandrel::app
