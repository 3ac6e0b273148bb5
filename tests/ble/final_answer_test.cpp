// Which final answers of the adapter count as a failed image.
#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>

#include "tools/ble/final_answer.h"

namespace {

// Inserts the pairs one by one, so a repeated key would keep its last value. Calls can be nested
// to put one map inside another, as the "nested failure" row does.
QCborValue map(std::initializer_list<std::pair<QCborValue, QCborValue>> members) {
    QCborMap m;
    for (const auto& [key, value] : members) m.insert(key, value);
    return m;
}

// Key and value decide together. A check flag of false, an error flag of true, a status text such
// as "REJECTED" in whatever letter case, or a status number other than zero is a failure. The same
// values under other keys, under integer keys, inside a nested map or outside a map leave the
// answer a success.
TEST(FinalAnswer, OnlyAPlainReportOfFailureIsAFailure) {
    struct Case {
        const char* name;
        QCborValue answer;
        bool failure;
    };
    const QCborValue t(true), f(false);
    for (const Case& c : std::vector<Case>{
             // Failures.
             {"check false", map({{"status", 0}, {"sha256_ok", f}}), true},
             {"camel-case check false", map({{"sha256Ok", f}}), true},
             {"success false", map({{"success", f}}), true},
             {"valid false", map({{"valid", f}}), true},
             {"error true", map({{"error", t}}), true},
             {"status text error", map({{"s", "error"}, {"m", "SHA-256 mismatch"}}), true},
             {"status text failed", map({{"status", "Failed: flash"}}), true},
             {"status text rejected", map({{"result", "REJECTED"}}), true},
             {"non-zero status", map({{"status", 3}}), true},
             {"negative code", map({{"code", -1}}), true},
             // Anything else stays a success.
             {"ok", map({{"s", "ok"}, {"n", 10000}}), false},
             {"status zero", map({{"status", 0}, {"sha256_ok", t}}), false},
             {"error false", map({{"error", f}}), false},
             {"false under another key", map({{"broken", f}, {"token", f}, {"retry", f}}), false},
             {"text under another key", map({{"m", "error"}, {"note", "failed once, fine now"}}),
              false},
             {"count under another key", map({{"n", 5}, {"errors_corrected", 2}}), false},
             {"integer keys", map({{1, f}, {2, "error"}}), false},
             {"nested failure", map({{"d", map({{"ok", f}})}}), false},
             {"not a map", QCborValue(QCborArray{"error", false}), false},
             {"text", QCborValue("error"), false},
             {"empty map", QCborValue(QCborMap()), false},
         }) {
        // Every row shares this one assertion, so the streamed name is what identifies a mismatch;
        // EXPECT lets the remaining rows run after it.
        EXPECT_EQ(tandrel::ble::answer_reports_failure(c.answer), c.failure) << c.name;
    }
}

}  // namespace
