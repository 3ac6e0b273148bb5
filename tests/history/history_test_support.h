#pragma once
// Runs and folders the history tests share.
#include "history/run.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include "tests/support/application.h"

namespace tandrel::history::testing {

// Qt SQL wants an application object; one per test process.
inline void ensure_application() {
    tandrel::test::application();
}

inline Run sample_run(const QString& module_id, int minute, const QString& result = "pass",
                      const QString& station = "bench-1") {
    Run run;
    run.module_id = module_id;
    run.registration_code = "RC-" + module_id;
    run.module_type = "Corvane";
    run.station = station;
    run.slot = "1-1.4";
    run.operator_login = "ana";
    run.tool = "tandrel";
    run.job = "line A";
    run.started = QDateTime(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC).addSecs(60 * minute);
    run.ended = run.started.addSecs(30);
    run.result = result;
    run.failed_step = result == "fail" ? "user application" : "";
    run.error_text = result == "fail" ? "no answer after 3 tries" : "";
    run.retries = result == "fail" ? 3 : 0;
    run.duration_ms = 30000;
    run.images = {{"system image", "/images/sys.bin", 4096, QString(64, 'a'), "file"},
                  {"network information", "/tmp/net.bin", 120, QString(64, 'b'),
                   "https://release.example/net"}};
    return run;
}

}  // namespace tandrel::history::testing
