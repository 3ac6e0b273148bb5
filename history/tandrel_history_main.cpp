// tandrel-history: lists, shows, imports and sends the runs of the programming history.
#include "common/version.h"
#include "history/database_address.h"
#include "history/history_error.h"
#include "history/history_store.h"
#include "history/history_sync.h"
#include "history/run_csv.h"
#include "history/run_json.h"
#include "history/unit_folder.h"
#include "tools/cli/argparse_style.h"
#include "tools/cli/command_line.h"

#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QFile>
#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>

using namespace tandrel::history;

namespace {

// Rows read from the database per page when listing without a limit.
constexpr int LIST_PAGE = 1000;

// Throws CLI::ValidationError under the name in `option` when the text cannot be read; main turns
// that into status 2, like a mistake on the command line. The default suits list, which has only
// --since.
QDateTime parse_date(const std::string& text, const std::string& option = "--since") {
    const QString value = QString::fromStdString(text).trimmed();
    QDateTime time = QDateTime::fromString(value, Qt::ISODateWithMs);
    if (!time.isValid()) {
        const QDate date = QDate::fromString(value, Qt::ISODate);
        if (date.isValid()) time = QDateTime(date, QTime(0, 0), Qt::UTC);
    }
    if (!time.isValid())
        throw CLI::ValidationError(option, "\"" + text +
                                               "\" is not a date (YYYY-MM-DD) or a time "
                                               "(YYYY-MM-DDTHH:MM:SSZ)");
    return time.toUTC();
}

QString csv_field(const QString& value) { return csv_cell(value); }

// A share as the report prints it; no units, no share.
QString percent(qint64 part, qint64 whole) {
    // 47 of 50 prints "94.0 %". The test also keeps a window without units from dividing by zero.
    return whole > 0 ? QString::number(100.0 * double(part) / double(whole), 'f', 1) + " %"
                     : QString("-");
}

// A fraction, not a percentage: 47 of 50 gives 0.94. Null when there are no units, so a reader can
// tell "nothing was made" from a yield of 0.
nlohmann::ordered_json share(qint64 part, qint64 whole) {
    if (whole <= 0) return nullptr;
    return double(part) / double(whole);
}

// The bucket holds counts only, so both yields are worked out here. They are shares of the units,
// not of the runs: a unit that needed three runs weighs as much as one that needed one.
nlohmann::ordered_json bucket_json(const YieldBucket& bucket) {
    return {{"period", bucket.period.toStdString()},
            {"units", bucket.units},
            {"first_pass", bucket.first_pass},
            {"final_pass", bucket.final_pass},
            {"first_pass_yield", share(bucket.first_pass, bucket.units)},
            {"final_yield", share(bucket.final_pass, bucket.units)},
            {"runs", bucket.runs}};
}

// The per-station figures have no slot, so the member is left out for them rather than written
// empty.
nlohmann::ordered_json place_json(const PlaceFailures& place, bool with_slot) {
    nlohmann::ordered_json json{{"station", place.station.toStdString()}};
    if (with_slot) json["slot"] = place.slot.toStdString();
    json["runs"] = place.runs;
    json["failures"] = place.failures;
    return json;
}

// Repeats the filter in the output, so a saved report still says what it covers; a part of the
// filter with empty text is written as null.
QString report_json(const Report& report, const ReportFilter& filter) {
    auto text_or_null = [](const QString& value) -> nlohmann::ordered_json {
        if (value.isEmpty()) return nullptr;
        return value.toStdString();
    };
    nlohmann::ordered_json json;
    json["since"] = text_or_null(time_text(filter.since));
    json["until"] = text_or_null(time_text(filter.until));
    json["lot"] = text_or_null(filter.lot);
    json["station"] = text_or_null(filter.station);
    json["total"] = bucket_json(report.total);
    // bucket_json writes a period for each bucket, but the total covers the whole window.
    json["total"].erase("period");
    // Both lists have the same shape and differ only in the vector they come from. The key is
    // compared as a std::string, since == on two char pointers would compare addresses.
    for (const char* key : {"days", "hours"}) {
        json[key] = nlohmann::ordered_json::array();
        for (const YieldBucket& bucket : std::string(key) == "days" ? report.days : report.hours)
            json[key].push_back(bucket_json(bucket));
    }
    json["failures_by_step"] = nlohmann::ordered_json::array();
    for (const StepFailures& step : report.steps)
        json["failures_by_step"].push_back(
            {{"step", step.step.toStdString()}, {"failures", step.failures}});
    json["stations"] = nlohmann::ordered_json::array();
    for (const PlaceFailures& place : report.per_station)
        json["stations"].push_back(place_json(place, false));
    json["slots"] = nlohmann::ordered_json::array();
    for (const PlaceFailures& place : report.per_slot)
        json["slots"].push_back(place_json(place, true));
    // Invalid UTF-8 in a station or step name is replaced; the default handler would throw and
    // lose the whole report.
    return QString::fromStdString(
               json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) +
           "\n";
}

// One table for a spreadsheet: a row per figure, the columns that do not apply left empty.
QString report_csv(const Report& report) {
    // These twelve columns are the layout for every row below. Each row list must hold twelve
    // entries in this order, so a new column means a change in all of them.
    QString out =
        "figure,period,station,slot,step,units,first_pass,final_pass,first_pass_yield,"
        "final_yield,runs,failures\n";
    // A fraction with four decimals, 47 of 50 giving 0.9400. It is empty without units, so a
    // spreadsheet does not count the cell as zero.
    auto ratio = [](qint64 part, qint64 whole) {
        return whole > 0 ? QString::number(double(part) / double(whole), 'f', 4) : QString();
    };
    auto bucket_row = [&](const QString& figure, const YieldBucket& b) {
        // Figure names, periods such as 2026-12-01T08 and numbers contain no comma or quote, so
        // they go in without csv_field.
        out += QStringList{figure,
                           b.period,
                           "",
                           "",
                           "",
                           QString::number(b.units),
                           QString::number(b.first_pass),
                           QString::number(b.final_pass),
                           ratio(b.first_pass, b.units),
                           ratio(b.final_pass, b.units),
                           QString::number(b.runs),
                           ""}
                   .join(',') +
               "\n";
    };
    // The same units appear in the total, the day rows and the hour rows, so figures may be added
    // up only within one value of the first column.
    bucket_row("total", report.total);
    for (const YieldBucket& b : report.days) bucket_row("day", b);
    for (const YieldBucket& b : report.hours) bucket_row("hour", b);
    // Step, station and slot names are free text. They go through csv_field because a comma in one
    // of them would shift the columns after it.
    for (const StepFailures& step : report.steps)
        out += QStringList{"step", "", "", "", csv_field(step.step),          "", "",
                           "",     "", "", "", QString::number(step.failures)}
                   .join(',') +
               "\n";
    // In the station and slot rows `runs` is the number of runs at that place, which `failures` is
    // to be read against.
    for (const PlaceFailures& p : report.per_station)
        out += QStringList{"station",
                           "",
                           csv_field(p.station),
                           "",
                           "",
                           "",
                           "",
                           "",
                           "",
                           "",
                           QString::number(p.runs),
                           QString::number(p.failures)}
                   .join(',') +
               "\n";
    for (const PlaceFailures& p : report.per_slot)
        out +=
            QStringList{
                "slot", "", csv_field(p.station),    csv_field(p.slot),          "", "", "", "",
                "",     "", QString::number(p.runs), QString::number(p.failures)}
                .join(',') +
            "\n";
    return out;
}

QString report_text(const Report& report) {
    QString out;
    const YieldBucket& t = report.total;
    // Each arg() fills the lowest-numbered marker left, so the calls must follow the order of the
    // numbers. The percent sign that percent() adds is followed by a space here and does not form
    // a new marker.
    out += QString(
               "Units: %1, runs: %2 (cancelled runs left out)\nFirst-pass yield: %3 (%4 "
               "units passed their first run)\nFinal yield:      %5 (%6 units passed their "
               "last run)\n")
               .arg(t.units)
               .arg(t.runs)
               .arg(percent(t.first_pass, t.units))
               .arg(t.first_pass)
               .arg(percent(t.final_pass, t.units))
               .arg(t.final_pass);
    // Heading and rows use the same widths, so change them together. A negative width aligns to
    // the left, a positive one to the right; 13 is the length of an hour such as 2026-12-01T08.
    auto table = [&](const QString& title, const std::vector<YieldBucket>& buckets) {
        out += "\n" + title + "\n";
        out += QString("  %1  %2  %3  %4  %5\n")
                   .arg("period (UTC)", -13)
                   .arg("units", 7)
                   .arg("first pass", 10)
                   .arg("final", 7)
                   .arg("runs", 7);
        for (const YieldBucket& b : buckets)
            out += QString("  %1  %2  %3  %4  %5\n")
                       .arg(b.period, -13)
                       .arg(b.units, 7)
                       .arg(percent(b.first_pass, b.units), 10)
                       .arg(percent(b.final_pass, b.units), 7)
                       .arg(b.runs, 7);
    };
    table("Per day", report.days);
    table("Per hour (units per hour: units)", report.hours);
    out += "\nFailures by step\n";
    if (report.steps.empty()) out += "  none\n";
    // The step name is filled in last, so a % in it cannot be taken for a marker. Failures without
    // a recorded step show as "(none)".
    for (const StepFailures& step : report.steps)
        out += QString("  %1  %2\n")
                   .arg(step.failures, 7)
                   .arg(step.step.isEmpty() ? "(none)" : step.step);
    out += "\nFailures per station\n";
    for (const PlaceFailures& p : report.per_station)
        out += QString("  %1 of %2 runs  %3\n").arg(p.failures, 7).arg(p.runs).arg(p.station);
    out += "\nFailures per slot\n";
    // Station and slot go in through one arg() call, which replaces both markers in a single pass;
    // a "%4" inside a station name therefore stays as it is.
    for (const PlaceFailures& p : report.per_slot)
        out += QString("  %1 of %2 runs  %3, slot %4\n")
                   .arg(p.failures, 7)
                   .arg(p.runs)
                   .arg(p.station, p.slot.isEmpty() ? QString("(single bench)") : p.slot);
    return out;
}

void print(const QString& text) {
    // Written as UTF-8 with an explicit length, whatever the locale of the terminal is.
    const QByteArray bytes = printable_text(text).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

// The store list and show read: the line's server when one is set and --local is not given.
std::unique_ptr<HistoryStore> open_reader(const QString& file, bool local) {
    // Naming a file with --file also means reading locally, even when a server is set.
    if (!local && file.isEmpty())
        if (auto server = configured_server()) return HistoryStore::open_server(*server);
    return HistoryStore::open_local_for_reading(file.isEmpty() ? default_local_path() : file);
}

}  // namespace

// Parses the command line, then runs the block of the one subcommand given; each block returns its
// own status. 0 means done, 1 means that something failed or needs attention, 2 means wrong usage.
// Results go to stdout, and messages about trouble mostly to stderr, so output can be piped.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    CLI::App app{"Lists, shows, imports and sends the runs of Tandrel's programming history. "
                 "The history is the SQLite file "
                 "$XDG_DATA_HOME/Zentrik/Tandrel/history.sqlite3 (~/.local/share when unset) "
                 "unless the setting history/database or TANDREL_HISTORY_DATABASE names a "
                 "postgresql:// server.",
                 "tandrel-history"};
    app.set_version_flag("--version", tandrel::version_line("tandrel-history"),
                         "show program's version number and exit");
    // Exactly one subcommand must be given. The blocks below count on it: they test the
    // subcommands one after another, and the first match is the only one.
    app.require_subcommand(1);
    std::string file;
    bool local = false;
    app.add_option("--file", file, "the local history file to use instead of the default")
        ->type_name("FILE");
    app.add_flag("--local", local, "read this computer's file even when a server is set");

    auto* list = app.add_subcommand("list", "list runs, newest first");
    std::string module, since, result;
    int limit = 50;
    bool json = false, csv = false;
    list->add_option("--module", module, "only this unit (module ID or registration code)");
    list->add_option("--since", since, "only runs started at or after DATE (UTC)");
    // The words a run's result can hold; any other value is refused during parsing instead of
    // listing nothing.
    list->add_option("--result", result, "only pass or fail runs")
        ->check(CLI::IsMember({"pass", "fail", "cancelled"}));
    std::string lot;
    list->add_option("--lot", lot, "only runs of this lot");
    list->add_option("--limit", limit, "at most this many runs; 0 for all")->capture_default_str();
    // The option is kept because --csv names it in excludes(): giving both formats is a usage
    // error, so the loop below never has to choose between them.
    auto* json_flag = list->add_flag("--json", json, "one JSON object per line");
    list->add_flag("--csv", csv, "comma-separated values with a header line")->excludes(json_flag);

    auto* show = app.add_subcommand("show", "show one run with its images and log purges");
    std::string run_id;
    show->add_option("RUN", run_id, "the run's UUID, or its start")->required();

    auto* import = app.add_subcommand("import", "import per-unit JSON-lines records");
    // Names are checked while parsing, so one that does not exist stops the command before any
    // file is imported.
    std::vector<std::string> files;
    import->add_option("FILE", files,
                       "unit-<module ID>.jsonl files (default: every one earlier versions wrote "
                       "to ~/.local/state/tandrel, or $XDG_STATE_HOME/tandrel)")
        ->check(CLI::ExistingFile);

    auto* push = app.add_subcommand("push", "send the runs waiting here to the server now");
    bool retry_refused = false;
    push->add_flag("--retry-refused", retry_refused,
                   "first put the runs the server refused back in the queue (after the cause "
                   "was dealt with)");
    auto* queue = app.add_subcommand(
        "queue", "queue every run of this computer for the server (runs recorded before a server "
                 "was set); the server keeps each run once");
    auto* check = app.add_subcommand("check", "schema version, counts and runs waiting");

    auto* report = app.add_subcommand(
        "report",
        "first-pass and final yield per hour and per day, units per hour, failures by "
        "step, slot and station");
    std::string report_since, report_until, report_lot, report_station;
    // The ending "_flag" keeps these variables from hiding the functions report_json and
    // report_csv, which the report block calls.
    bool report_json_flag = false, report_csv_flag = false;
    report->add_option("--since", report_since, "only runs started at or after T (UTC)")
        ->type_name("T");
    report->add_option("--until", report_until, "only runs started before T (UTC)")->type_name("T");
    report->add_option("--lot", report_lot, "only runs of this lot");
    report->add_option("--station", report_station, "only runs of this station (host name)");
    auto* report_json_option = report->add_flag("--json", report_json_flag, "one JSON object");
    report->add_flag("--csv", report_csv_flag, "comma-separated values with a header line")
        ->excludes(report_json_option);

    // Parsing has its own try block because its errors end with the usage text, while errors from
    // the work further down print a single line.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
        // The same ending as every other command's: the usage, the error, status 2.
        std::cerr << tandrel::cli::argparse_error(app, error.what());
        return tandrel::cli::USAGE_ERROR_STATUS;
    }

    try {
        // The local file for the commands that work on this computer's history. list, show and
        // report pass `file` itself to open_reader instead, because there an empty name leaves
        // room for the server.
        const QString local_path =
            file.empty() ? default_local_path() : QString::fromStdString(file);
        if (*list) {
            RunFilter filter;
            filter.unit = QString::fromStdString(module);
            // Without --since the time stays unset and sets no lower bound; an empty text would
            // fail in parse_date.
            if (!since.empty()) filter.since = parse_date(since);
            filter.result = QString::fromStdString(result);
            filter.lot = QString::fromStdString(lot);
            auto store = open_reader(QString::fromStdString(file), local);
            // Printed before the first query, so a listing without runs still has its header. The
            // names must stay in the order of the row built below.
            if (csv)
                print(
                    "run,started,module_id,registration_code,result,station,slot,tool,"
                    "duration_s,error,lot\n");
            int shown = 0;
            PageCursor cursor;
            for (;;) {
                // With --limit 2500 the pages are 1000, 1000 and 500; the next size is 0 and ends
                // the loop. With 0 or a negative limit full pages are read until the store runs
                // out.
                const int page = limit > 0 ? std::min(limit - shown, LIST_PAGE) : LIST_PAGE;
                if (page <= 0) break;
                // The cursor is not valid on the first pass, so that page begins with the newest
                // run; later pages start after the last run already printed.
                const auto runs = store->list_runs(filter, page, cursor);
                QString out;
                for (const RunSummary& run : runs) {
                    const QString started = time_text(run.started);
                    // Seconds with one decimal, 12346 ms giving "12.3", for the table and CSV.
                    // JSON carries the exact milliseconds instead.
                    const QString duration = QString::number(double(run.duration_ms) / 1000.0, 'f', 1);
                    if (json) {
                        nlohmann::ordered_json line{
                            {"run", run.run_uuid.toStdString()},
                            {"started", started.toStdString()},
                            {"module_id", run.module_id.toStdString()},
                            {"registration_code", run.registration_code.toStdString()},
                            {"result", run.result.toStdString()},
                            {"station", run.station.toStdString()},
                            {"slot", run.slot.toStdString()},
                            {"tool", run.tool.toStdString()},
                            {"duration_ms", run.duration_ms},
                            {"error", run.error_text.toStdString()},
                            {"lot", run.lot.toStdString()}};
                        // Without an indent each run is a single line, even when its error text
                        // has line breaks, as those are escaped.
                        out += QString::fromStdString(line.dump(
                                   -1, ' ', false, nlohmann::json::error_handler_t::replace)) +
                               "\n";
                    } else if (csv) {
                        out += QStringList{run.run_uuid,
                                           started,
                                           csv_field(run.module_id),
                                           csv_field(run.registration_code),
                                           csv_field(run.result),
                                           csv_field(run.station),
                                           csv_field(run.slot),
                                           csv_field(run.tool),
                                           duration,
                                           csv_field(run.error_text),
                                           csv_field(run.lot)}
                                   .join(',') +
                               "\n";
                    } else {
                        // The result is padded to 9 characters, the length of "cancelled", so the
                        // columns line up. Padding does not shorten, so a unit ID over 12
                        // characters is shown whole and pushes its line to the right.
                        out += QString("%1  %2  %3  %4  %5 s  %6  %7\n")
                                   .arg(started, run.module_id.leftJustified(12),
                                        run.result.leftJustified(9), run.station)
                                   .arg(duration)
                                   .arg(run.run_uuid, run.error_text);
                    }
                }
                // Printed page by page, so a long history is not collected in memory before the
                // first line appears.
                print(out);
                shown += int(runs.size());
                // A short page means there is nothing after it. This also covers the empty page,
                // on which runs.back() below would be undefined.
                if (int(runs.size()) < page) break;
                cursor = cursor_after(runs.back());
            }
            // Runs kept beside the file are not in it yet: say so rather than hide them.
            const QString unsaved = unsaved_runs_path(local_path);
            // Asked only of the local file, because the unsaved runs belong beside it and say
            // nothing about a server's list. The note goes to stderr, so CSV or JSON on stdout
            // stays parseable.
            if (store->kind() == HistoryStore::Kind::Local && QFile::exists(unsaved)) {
                int held = 0;
                // The listing is already out, so a side file that cannot be read must not make the
                // command fail; the count then stays 0. Lines that do not parse are not counted
                // either.
                try {
                    held = int(read_run_lines(unsaved).runs.size());
                } catch (const HistoryError&) {
                }
                std::cerr << "tandrel-history: " << held << " more run(s) are kept in "
                          << unsaved.toStdString()
                          << " and go into the history with the next run recorded (see "
                             "tandrel-history check).\n";
            }
            return 0;
        }
        if (*report) {
            ReportFilter filter;
            if (!report_since.empty()) filter.since = parse_date(report_since, "--since");
            if (!report_until.empty()) filter.until = parse_date(report_until, "--until");
            // Compared only when both ends are given. Equal times are refused as well: the end is
            // exclusive, so a window from 2026-12-01 to 2026-12-01 could hold no run.
            if (filter.since.isValid() && filter.until.isValid() && filter.until <= filter.since)
                throw CLI::ValidationError(
                    "--until",
                    "\"" + report_until + "\" is not after --since \"" + report_since + "\"");
            filter.lot = QString::fromStdString(report_lot);
            filter.station = QString::fromStdString(report_station);
            auto store = open_reader(QString::fromStdString(file), local);
            const Report figures = store->report(filter);
            // The parser lets at most one of the two flags through; with neither, the report is
            // plain text.
            print(report_json_flag  ? report_json(figures, filter)
                  : report_csv_flag ? report_csv(figures)
                                    : report_text(figures));
            return 0;
        }
        if (*show) {
            auto store = open_reader(QString::fromStdString(file), local);
            const auto run = store->find_run(QString::fromStdString(run_id));
            // The message names the store that was searched, because the run may be in the other
            // one: with a server set, this computer's file is read only with --local or --file.
            if (!run) {
                std::cerr << "tandrel-history: no run " << run_id << " in "
                          << store->location().toStdString() << "; see tandrel-history list.\n";
                return 1;
            }
            QString out;
            out += "Run:               " + run->run_uuid + "\n";
            // A missing registration code is spelled out as unknown, while a missing module type,
            // slot or job just drops out of its line. Further down, lot, failed step, error,
            // checked line and version get a line only when they hold something.
            out += "Unit:              " + run->module_id + " (registration code " +
                   (run->registration_code.isEmpty() ? QString("unknown") : run->registration_code) +
                   (run->module_type.isEmpty() ? QString() : ", " + run->module_type) + ")\n";
            out += "Station:           " + run->station +
                   (run->slot.isEmpty() ? QString() : ", slot " + run->slot) + "\n";
            out += "Operator:          " + run->operator_login + "\n";
            out += "Tool:              " + run->tool + (run->job.isEmpty() ? "" : ", job " + run->job) + "\n";
            if (!run->lot.isEmpty()) out += "Lot:               " + run->lot + "\n";
            out += "Started:           " + time_text(run->started) + "\n";
            out += "Ended:             " + time_text(run->ended) + "\n";
            out += QString("Duration:          %1 s, %2 retries\n")
                       .arg(double(run->duration_ms) / 1000.0, 0, 'f', 1)
                       .arg(run->retries);
            out += "Result:            " + run->result + "\n";
            if (!run->failed_step.isEmpty()) out += "Failed step:       " + run->failed_step + "\n";
            if (!run->error_text.isEmpty()) out += "Error:             " + run->error_text + "\n";
            if (!run->check_line.isEmpty()) out += "Checked line:      " + run->check_line + "\n";
            if (!run->app_version.isEmpty()) out += "Version:           " + run->app_version + "\n";
            // An empty digest means that the file could not be read when the run was recorded; its
            // size is then -1.
            for (const RunImage& image : run->images)
                out += QString("Image:             %1: %2, %3 bytes, SHA-256 %4, from %5\n")
                           .arg(image.role, image.file_name)
                           .arg(image.size)
                           .arg(image.sha256.isEmpty() ? QString("unreadable") : image.sha256,
                                image.source);
            for (const LogPurge& purge : run->purges)
                out += QString("Log purge copy:    %1, SHA-256 %2\n").arg(purge.copy_path, purge.copy_sha256);
            print(out);
            return 0;
        }
        if (*import) {
            // Imports go into the local file even when a server is set, as recorded runs do; the
            // server gets them through the queue.
            auto store = HistoryStore::open_local(local_path);
            // Runs are queued only when there is a server to send them to. If one is set later,
            // the queue command brings in the runs imported before that.
            const bool queue = configured_server().has_value();
            if (files.empty()) {
                // Earlier versions wrote one file per unit beside the activity log.
                for (const QString& found : old_unit_record_files())
                    files.push_back(found.toStdString());
                // Having no old records is a normal state, not an error, hence status 0.
                if (files.empty()) {
                    print(QString("No unit-*.jsonl records in %1; name the files to import.\n")
                              .arg(old_unit_records_folder()));
                    return 0;
                }
            }
            // Counted over all files. With ten lines of which one is damaged and five are known
            // already, seen is 9, skipped 1 and added 4, which prints "Imported 4 new runs of 9
            // read (5 already in ...); 1 lines skipped".
            int added = 0, seen = 0, skipped = 0;
            for (const std::string& name : files) {
                // A file that cannot be read throws and ends the import. The files before it are
                // already recorded, and importing them again adds nothing, so the command can
                // simply be repeated.
                const ParsedLines parsed = read_run_lines(QString::fromStdString(name));
                for (const QString& error : parsed.errors) std::cerr << error.toStdString() << "\n";
                skipped += int(parsed.errors.size());
                seen += int(parsed.runs.size());
                added += store->record_runs(parsed.runs, queue);
            }
            print(QString("Imported %1 new runs of %2 read (%3 already in %4)%5.\n")
                      .arg(added)
                      .arg(seen)
                      .arg(seen - added)
                      .arg(store->location())
                      .arg(skipped ? QString("; %1 lines skipped").arg(skipped) : QString()));
            // Skipped lines give status 1 although the other runs went in, so that a script
            // notices them.
            return skipped ? 1 : 0;
        }
        if (*push) {
            const auto server = configured_server();
            // Checked before the local file is opened, so without a server the command ends
            // without touching the history or its refused runs.
            if (!server) {
                std::cerr << "tandrel-history: no history server is set; set history/database in "
                             "the settings or TANDREL_HISTORY_DATABASE to a postgresql:// address.\n";
                return 1;
            }
            auto store = HistoryStore::open_local(local_path);
            // Must come before the count, so that the runs put back are part of the number
            // waiting, and before the push, so that they are sent in this call.
            if (retry_refused) store->requeue_refused();
            const qint64 waiting = store->waiting_count();
            std::unique_ptr<HistoryStore> remote;
            // Caught here only to add how many runs are still waiting, which is why the count is
            // taken before connecting. Other errors go to the handlers at the end of main.
            try {
                remote = HistoryStore::open_server(*server);
            } catch (const HistoryUnreachable& error) {
                std::cerr << "tandrel-history: " << error.what() << "\n"
                          << unreachable_status(waiting).toStdString() << ".\n";
                return 1;
            }
            // Uses the default of 200 runs per server transaction, so 450 waiting runs go in three
            // batches. No stop flag is passed: the command runs until the queue is worked off or
            // an error ends it.
            const PushResult result = push_waiting(*store, *remote);
            print(QString("Sent %1 runs to %2; %3 waiting.\n")
                      .arg(result.sent)
                      .arg(remote->location())
                      .arg(result.waiting));
            // The other runs have been sent by now; the status is 1 because the refused ones stay
            // behind until somebody deals with the cause.
            if (result.refused > 0) {
                std::cerr << "tandrel-history: the server refused " << result.refused
                          << " run(s); they are set aside, see tandrel-history check.\n";
                return 1;
            }
            return 0;
        }
        if (*queue) {
            // Works without a server being set, because nothing is sent here. The waiting count
            // printed below is read after queueing and so includes these runs.
            auto store = HistoryStore::open_local(local_path);
            const int queued = store->queue_all();
            print(QString("Queued %1 runs of %2 for the server; %3 waiting. Send them with "
                          "tandrel-history push.\n")
                      .arg(queued)
                      .arg(store->location())
                      .arg(store->waiting_count()));
            return 0;
        }
        if (*check) {
            // Opens this computer's file even when a server is set; the server gets its own line
            // at the end of the output.
            auto store = HistoryStore::open_local_for_reading(local_path);
            const StoreCounts counts = store->counts();
            // Shows the file's schema version beside the one this program knows, so a difference
            // between them is visible at once.
            QString out = QString("Local file:        %1\nSchema version:    %2 (this program: %3)\n"
                                  "Units:             %4\nRuns:              %5\nImages:            "
                                  "%6\nLog purges:        %7\nRuns waiting:      %8\n")
                              .arg(store->location())
                              .arg(counts.schema_version)
                              .arg(SCHEMA_VERSION)
                              .arg(counts.units)
                              .arg(counts.runs)
                              .arg(counts.images)
                              .arg(counts.purges)
                              .arg(counts.waiting);
            // Trouble is collected rather than ending the command, so the output is complete
            // whatever is found. Damage, refused runs and a server that does not answer make it 1;
            // runs that merely wait or are kept beside the file do not.
            int status = 0;
            const QStringList damage = store->integrity_problems();
            if (damage.isEmpty()) {
                out += "Integrity:         ok\n";
            } else {
                out += QString("Integrity:         DAMAGED; copy the file aside and ask for help "
                               "before writing to it\n");
                for (const QString& problem : damage) out += "  " + problem + "\n";
                status = 1;
            }
            const QString unsaved = unsaved_runs_path(local_path);
            if (QFile::exists(unsaved)) {
                int held = 0;
                // As in list, a side file that cannot be read counts as 0 runs and does not stop
                // the check.
                try {
                    held = int(read_run_lines(unsaved).runs.size());
                } catch (const HistoryError&) {
                }
                out += QString("Runs kept beside:  %1 in %2, not yet in the file (they go in with "
                               "the next run recorded)\n")
                           .arg(held)
                           .arg(unsaved);
            }
            if (QFile::exists(unreadable_runs_path(local_path)))
                out += QString("Unreadable lines:  kept in %1 for a person to look at\n")
                           .arg(unreadable_runs_path(local_path));
            // Listed one by one with the server's reason, since sending them again helps only once
            // that cause is gone.
            const std::vector<RefusedRun> refused = store->refused_runs();
            if (!refused.empty()) {
                out += QString("Runs refused:      %1, set aside so the others go on (deal with "
                               "the cause, then tandrel-history push --retry-refused)\n")
                           .arg(refused.size());
                // All four texts go in through one arg() call, so a % in the server's reason is
                // not taken for a marker.
                for (const RefusedRun& run : refused)
                    out += QString("  %1  %2  %3: %4\n")
                               .arg(run.run_uuid, run.module_id, time_text(run.started), run.reason);
                status = 1;
            }
            if (const auto server = configured_server()) {
                // Has its own try block so that a server that is away becomes one line of the
                // output; otherwise the error would reach the end of main and the local figures
                // would not be printed.
                try {
                    auto remote = HistoryStore::open_server(*server);
                    const StoreCounts theirs = remote->counts();
                    out += QString("Server:            %1, schema %2, %3 units, %4 runs\n")
                               .arg(remote->location())
                               .arg(theirs.schema_version)
                               .arg(theirs.units)
                               .arg(theirs.runs);
                } catch (const HistoryError& error) {
                    out += QString("Server:            %1\n").arg(QString::fromStdString(error.what()));
                    status = 1;
                }
            } else {
                // Working without a server is a regular setup and leaves the status as it is.
                out += "Server:            none set (one bench)\n";
            }
            print(out);
            return status;
        }
    } catch (const CLI::ValidationError& error) {
        // Comes from parse_date or the --until test, after parsing has succeeded. This handler
        // must stand before the one for std::exception, which would also match and return 1.
        std::cerr << "tandrel-history: " << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        // Errors of the store and of reading files end here. Pages that list has already printed
        // stay on stdout.
        std::cerr << "tandrel-history: " << error.what() << "\n";
        return 1;
    }
    // Not reached as long as each subcommand has a block above that returns.
    return 0;
}
