#pragma once
#include <stdexcept>
#include <string>

#include <QString>

namespace tandrel::history {

// A history database could not be opened, read or written; the text says what and what to do.
class HistoryError : public std::runtime_error {
  public:
    explicit HistoryError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// The server could not be reached (as opposed to refusing us): the run waits for a retry.
class HistoryUnreachable : public HistoryError {
  public:
    using HistoryError::HistoryError;
};

// The server gave up this transaction for another one (deadlock, serialisation failure): the
// same write, tried again, normally goes through.
class HistoryConflict : public HistoryError {
  public:
    using HistoryError::HistoryError;
};

// The server refused what it was given (bad data, a constraint, a limit), not the station: the
// same run will be refused again, the others need not wait for it.
class HistoryRefused : public HistoryError {
  public:
    using HistoryError::HistoryError;
};

}  // namespace tandrel::history
