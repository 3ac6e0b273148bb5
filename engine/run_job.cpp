/*
 * Runs a job on one unit, from connecting to the published RESULT event. The steps go in a fixed
 * order, and the first exception ends them; Unit::failure_of turns it into a Failure, from which
 * run_result derives the verdict, and no failure means PASS.
 */
#include "engine/output_check.h"
#include "engine/unit.h"

namespace tandrel::engine {

void run_job_steps(Unit& unit, const Job& job) {
    const DeviceKind& kind = *unit.ports().kind;
    if (kind.has_bootloader)
        for (const ImagePiece& image : job.module_images) unit.program(image);
    if (job.ble_image && step_applies(kind, Step::BLE_IMAGE)) unit.update_ble(*job.ble_image);
    if (kind.has_bootloader && job.purge_logs) unit.purge(job.purge_copy);
    if (kind.has_bootloader && job.boot) {
        unit.boot();
        // The check reads what the application prints after the boot, so a job with an expectation
        // but no boot checks nothing.
        if (job.expect) run_check(unit, *job.expect);
    }
}

Event run_result(const Unit& unit, std::chrono::system_clock::time_point started,
                 const std::optional<Failure>& failure) {
    Event result = unit.result_event();
    result.started = started;
    result.ended = std::chrono::system_clock::now();
    result.time = result.ended;
    if (failure) {
        result.failure = failure;
        result.step = failure->step;
        result.result = failure->kind == FailureKind::CANCELLED       ? Result::CANCELLED
                        : failure->kind == FailureKind::NO_BOOTLOADER ? Result::SKIPPED
                                                                      : Result::FAIL;
    } else {
        result.result = Result::PASS;
    }
    return result;
}

Event run_job(Unit& unit, const Job& job, std::stop_token stop) {
    const auto started = std::chrono::system_clock::now();
    unit.set_stop_token(stop);
    const DeviceKind& kind = *unit.ports().kind;
    std::optional<Failure> failure;
    try {
        if (kind.has_bootloader) unit.connect(job.baud);
        run_job_steps(unit, job);
    } catch (const std::exception& e) {
        failure = unit.failure_of(e);
    }
    // The port is let go before the RESULT goes out, so a listener that starts new work on it does
    // not find this client still holding it.
    unit.close();
    Event result = run_result(unit, started, failure);
    unit.publish(result);
    return result;
}

}  // namespace tandrel::engine
