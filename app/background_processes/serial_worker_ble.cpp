// The BLE adapter's firmware update, carried out on the worker thread. The procedure itself runs
// on a private event loop inside tandrel_ble_update; this file turns its callbacks into the
// worker's signals and lets a stop request reach it through that loop.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stop_token>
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
#include "tools/ble/ble_update.h"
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
    if (module_port.empty()) {
        // An adapter alone (no module listed beside it): its run is the adapter's only.
        _logger->info("no module listed beside the adapter at {}", _serialPortName);
        return;
    }
    // Captured the way the catalogue's Corvane module is: no bridge to reset it, nobody asked.
    const auto close = [this] {
        try {
            module_updater.close();
        } catch (...) {
        }
    };
    constexpr std::string_view LINE_SPACE = " \t\r\n";
    try {
        module_updater.open_serial_port(module_port, BAUD_RATE);
        module_updater.capture_bootloader(module_port, BAUD_RATE, engine::CORVANE_MODULE.capture);
        const std::string id = strip(module_updater.get_id(), LINE_SPACE);
        const std::string code = strip(module_updater.get_regcode(), LINE_SPACE);
        close();
        emit update_module_id(qtext(id));
        emit update_reg_code(qtext(code));
    } catch (const device::CancelledError&) {
        close();
        throw;
    } catch (const std::exception& e) {
        close();
        throw device::DeviceError("The module of this Corvane (" + module_port +
                                  ") did not give its ID and registration code, so the adapter "
                                  "was not programmed: " +
                                  strip(e.what(), LINE_SPACE));
    }
}

void SerialWorker::_do_update_ble(const std::string& bleImagePath) {
    emit update_begin(qtext(update_begin_message(bleImagePath)));
    // The image is read once and checked (empty, over the adapter's limit) before the module or
    // the adapter is touched; what is sent and recorded are these bytes.
    engine::JobRequest request;
    request.ble_image = engine::ImageChoice{bleImagePath, {}, "file"};
    const engine::ImagePiece piece = *engine::prepare_job(request).ble_image;
    // The unit first: a record must name the module the adapter belongs to.
    read_paired_module();
    emit update_console(qtext("Programming " + bleImagePath + " ..."));

    std::vector<std::pair<std::string, std::string>> answers;
    ble::BleUpdateCallbacks callbacks;
    callbacks.step_begin = [&](std::uint64_t size) {
        emit update_step_begin(qtext(update_step_begin_message(bleImagePath, size)));
    };
    callbacks.progress = [&](std::uint64_t sent) {
        emit update_progress(static_cast<qint64>(sent));
    };
    // The procedure's own progress lines go to standard output, as the command-line tool's do.
    callbacks.output = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    callbacks.answer = [&](std::string_view which, std::string_view text) {
        answers.emplace_back(which, text);
    };
    callbacks.resends = [this](std::uint64_t resent) {
        if (resent > 0)
            emit update_retry(static_cast<int>(std::min<std::uint64_t>(resent, INT32_MAX)));
    };
    ble::BleUpdate update(_serialPortName, *piece.bytes, std::move(callbacks), _logger);
    // Disconnect or closing the window: the update ends through its loop (abort packet, port
    // closed) instead of the worker waiting out the adapter's time-outs.
    const std::stop_callback stop_update(_stop.get_token(), [&update] { update.stop(); });

    auto show_answers = [&] {
        for (const auto& [which, text] : answers)
            emit update_console(qtext(answer_line(which, text)));
    };
    try {
        update.run();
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
    emit image_sent(QString::fromLatin1(engine::role_name(piece.role)), qtext(piece.name),
                    static_cast<qint64>(piece.size()), qtext(piece.sha256));
    emit update_console(QStringLiteral(" Done\n"));
    show_answers();
    emit update_complete();
}

}  // namespace tandrel::app
