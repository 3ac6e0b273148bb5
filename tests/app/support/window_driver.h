#pragma once
// Drives the window as a user would in tests: the device list and Connect, and answers to the
// modal dialogs the window opens (which would otherwise block the test in their own loop).
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <vector>

#include "tests/support/wait.h"

namespace tandrel::app {
class MainWindow;
}

namespace tandrel::test {

// Lists `port` as the only device, as discovery would, and selects it. False when the window
// does not offer it.
bool select_port(app::MainWindow& window, const QString& port,
                 const QString& display = QStringLiteral("Zentrik Module"),
                 const QString& chip = QStringLiteral("Module"));

// Selects `port` and presses Connect. False when the port is not offered.
bool press_connect(app::MainWindow& window, const QString& port,
                   const QString& display = QStringLiteral("Zentrik Module"),
                   const QString& chip = QStringLiteral("Module"));

// Answers every modal widget as it shows. Message boxes are recorded and closed with OK, or with
// Cancel when they offer it and questions are not to be accepted.
class ModalAnswers : public QObject {
  public:
    // What to do with a modal widget; true when it was handled.
    using Action = std::function<bool(QWidget*)>;

    ModalAnswers();
    // Message boxes first; true when it dealt with the box (which may stay open for a later
    // poll), false to leave it to the default (recorded, then closed).
    Action on_box;
    Action on_progress;     // progress dialogs (default: leave them)
    Action on_file_dialog;  // file dialogs (default: reject)
    Action on_dialog;       // any other dialog (default: leave it)
    bool ok_to_questions = false;
    QStringList titles, texts;  // of the message boxes, in order

  private:
    void poll();
    QTimer _timer;
};

// Answers modal widgets in order: each step handles one widget and returns true, or false to wait
// for another. Every widget seen is recorded as "box|<title>|<text>" or "<class>|<title>".
class ModalScript : public QObject {
  public:
    using Step = std::function<bool(QWidget*)>;
    explicit ModalScript(std::vector<Step> steps);
    bool done() const { return _next == _steps.size(); }
    QStringList seen;

  private:
    std::vector<Step> _steps;
    std::size_t _next = 0;
    // A guarded pointer: the next box may be created at the address of the last one.
    QPointer<QWidget> _last;
    QTimer _timer;
};

// Steps: choose `path` in a file dialog (recording its filters and proposed name), cancel a
// dialog, press a message box button.
ModalScript::Step choose_file(const QString& path, QStringList* filters = nullptr,
                              QString* proposed = nullptr);
ModalScript::Step cancel_dialog();
ModalScript::Step press(QMessageBox::StandardButton button);
ModalScript::Step ok();

}  // namespace tandrel::test
