#pragma once
// SIGINT and SIGTERM close the windows the normal way (settings saved, workers stopped, ports
// released) instead of ending the process on the spot.
#include <QObject>

class QSocketNotifier;

namespace tandrel::app {

class QuitSignals : public QObject {
    Q_OBJECT

  public:
    // Installs the handlers; only one instance may exist at a time.
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

  signals:
    // Emitted on the GUI thread after a signal arrived.
    void quit_requested(int signal);

  private:
    void on_readable();

    QSocketNotifier* _notifier = nullptr;
};

}  // namespace tandrel::app
