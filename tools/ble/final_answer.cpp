/*
 * Decides whether a decoded CBOR answer plainly reports failure. answer_reports_failure walks the
 * top-level entries of a map and sorts each string key with the helpers: split into words for
 * checks, looked up whole and in lower case for failures and statuses. The first entry that
 * reports failure ends the walk; without one, or for an answer that is no map, the result is
 * false.
 */
#include "tools/ble/final_answer.h"

#include <QCborMap>
#include <QStringList>

namespace tandrel::ble {
namespace {

// The words of a key: "sha256_ok", "sha256-ok" and "sha256Ok" all give {"sha256", "ok"}.
QStringList words(const QString& key) {
    QStringList result;
    QString word;
    for (qsizetype i = 0; i < key.size(); ++i) {
        const QChar c = key[i];
        if (!c.isLetterOrNumber()) {
            if (!word.isEmpty()) result << word.toLower();
            word.clear();
            continue;
        }
        // A capital opens a new word only after a character that is no capital, so "OK" stays one
        // word instead of becoming "o" and "k".
        if (c.isUpper() && i > 0 && !key[i - 1].isUpper() && !word.isEmpty()) {
            result << word.toLower();
            word.clear();
        }
        word += c;
    }
    if (!word.isEmpty()) result << word.toLower();
    return result;
}

// "ok" only as a word of its own, so that "token" or "broken" never count.
bool names_check_or_success(const QString& key) {
    static const QStringList STEMS{"success", "valid", "pass", "check", "match", "verif", "good"};
    for (const auto& word : words(key)) {
        if (word == "ok") return true;
        // Stems count only at the start of a word: "verified" matches "verif", while "invalid"
        // does not match "valid".
        for (const auto& stem : STEMS)
            if (word.startsWith(stem)) return true;
    }
    return false;
}

bool names_failure(const QString& key) {
    static const QStringList KEYS{"error", "err", "fail", "failed", "failure"};
    return KEYS.contains(key);
}

bool names_status(const QString& key) {
    static const QStringList KEYS{"s", "st", "status", "state", "result", "code", "rc"};
    return KEYS.contains(key);
}

bool failure_text(QString text) {
    text = text.trimmed().toLower();
    static const QStringList PREFIXES{"error", "fail", "reject", "invalid", "mismatch"};
    for (const auto& prefix : PREFIXES)
        if (text.startsWith(prefix)) return true;
    // These are compared whole, as a prefix test for "bad" would also catch "badge".
    return text == "err" || text == "nok" || text == "not ok" || text == "bad";
}

}  // namespace

bool answer_reports_failure(const QCborValue& answer) {
    if (!answer.isMap()) return false;
    const QCborMap map = answer.toMap();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (!it.key().isString()) continue;
        const QString original = it.key().toString();
        const QString key = original.toLower();
        const QCborValue value = it.value();
        // The key goes in with its capitals, since words() needs them to split "sha256Ok".
        if (value.isFalse() && names_check_or_success(original)) return true;
        if (value.isTrue() && names_failure(key)) return true;
        if (!names_status(key)) continue;
        if (value.isString() && failure_text(value.toString())) return true;
        if (value.isInteger() && value.toInteger() != 0) return true;
    }
    return false;
}

}  // namespace tandrel::ble
