// Arbitrary text as a file of run lines being imported: every line is a run within its ranges or a
// skipped line with its reason; a run written back as a line reads the same, and the history
// store keeps it field by field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "history/history_error.h"
#include "history/history_store.h"
#include "history/run_json.h"

namespace {

using namespace tandrel::history;

void check(bool condition) {
    if (!condition) std::abort();
}

bool same(const Run& a, const Run& b) {
    if (a.images.size() != b.images.size() || a.purges.size() != b.purges.size()) return false;
    for (std::size_t i = 0; i < a.images.size(); ++i) {
        const RunImage &x = a.images[i], &y = b.images[i];
        if (x.role != y.role || x.file_name != y.file_name || x.size != y.size ||
            x.sha256 != y.sha256 || x.source != y.source)
            return false;
    }
    for (std::size_t i = 0; i < a.purges.size(); ++i)
        if (a.purges[i].copy_path != b.purges[i].copy_path ||
            a.purges[i].copy_sha256 != b.purges[i].copy_sha256)
            return false;
    return a.run_uuid == b.run_uuid && a.module_id == b.module_id &&
           a.registration_code == b.registration_code && a.module_type == b.module_type &&
           a.station == b.station && a.slot == b.slot && a.operator_login == b.operator_login &&
           a.tool == b.tool && a.job == b.job && a.lot == b.lot && a.started == b.started &&
           a.ended == b.ended && a.result == b.result && a.failed_step == b.failed_step &&
           a.error_text == b.error_text && a.retries == b.retries && a.duration_ms == b.duration_ms;
}

struct World {
    World() {
        static int argc = 1;
        static char name[] = "fuzz_run_json";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QCoreApplication>(argc, argv);
        lines = dir.filePath("unit-fuzz.jsonl");
    }
    // A fresh store now and then, so a long run does not fill the disk.
    HistoryStore& store() {
        if (!_store || ++_uses > 20000) {
            _store.reset();
            QFile::remove(dir.filePath("history.sqlite3"));
            _store = HistoryStore::open_local(dir.filePath("history.sqlite3"));
            _uses = 0;
            recorded.clear();
        }
        return *_store;
    }
    std::unique_ptr<QCoreApplication> app;
    // In memory where the system has it: the files are rewritten for every input.
    QTemporaryDir dir{QDir("/dev/shm").exists() ? "/dev/shm/fuzz-run-json-XXXXXX"
                                                : QDir::tempPath() + "/fuzz-run-json-XXXXXX"};
    QString lines;
    std::set<QString> recorded;

  private:
    std::unique_ptr<HistoryStore> _store;
    int _uses = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    {
        QFile file(world.lines);
        check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        check(file.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size));
    }
    const ParsedLines parsed = read_run_lines(world.lines);
    for (const Run& run : parsed.runs) {
        check(run.started.isValid());
        check(run.duration_ms >= 0 && run.retries >= 0);
        for (const RunImage& image : run.images) check(image.size >= -1);

        ParsedLines again;
        {
            QFile file(world.lines);
            check(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QByteArray::fromStdString(run_to_json_line(run)) + "\n");
        }
        again = read_run_lines(world.lines);
        check(again.errors.empty() && again.runs.size() == 1 && same(again.runs[0], run));

        HistoryStore& store = world.store();
        store.record_run(run, false);
        if (!world.recorded.insert(run.run_uuid).second) continue;  // kept as first recorded
        std::optional<Run> kept;
        try {
            kept = store.find_run(run.run_uuid);
        } catch (const HistoryError&) {
            continue;  // the UUID is also the start of another one's: an ambiguous prefix
        }
        check(kept && same(*kept, run));
    }
    return 0;
}
