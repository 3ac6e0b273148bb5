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

}  // namespace tandrel::history
