#pragma once
// Reading the adapter's final answer. Its content is the adapter's own, so only a map that
// plainly says the image failed counts as a failure; anything else is taken as the adapter's
// acceptance, as before.
#include <QCborValue>

namespace tandrel::ble {

// True for a CBOR map holding, at its top level, any of:
// - false under a key naming a check or success ("ok", "sha256_ok", "success", "valid", ...),
// - true under a key naming a failure ("error", "failed"),
// - a status text that reports failure ("error", "fail...", "reject...", "invalid...", "nok")
//   under a status key ("s", "status", "state", "result"),
// - a non-zero integer under a status key ("s", "status", "result", "code", "rc").
bool answer_reports_failure(const QCborValue& answer);

}  // namespace tandrel::ble
