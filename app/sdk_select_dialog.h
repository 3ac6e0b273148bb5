/*
 * Declares a modal-capable dialog that keeps the chosen version as an index, which its slot takes
 * in and sdkSelected() hands out.
 */
#pragma once
// Asks which network-information version to download.
#include <QDialog>

#include <memory>

#include "app/background_processes/sdk_selection.h"

class Ui_networkVersionDialog;

namespace tandrel::app {

class SDKSelectDialog : public QDialog {
    Q_OBJECT
  public:
    explicit SDKSelectDialog(QWidget* parent = nullptr);
    // Declared here and defined elsewhere, because unique_ptr can only delete the form where
    // Ui_networkVersionDialog is a complete type.
    ~SDKSelectDialog() override;

    int sdkSelected() const { return _current_sdk_selection; }

    std::unique_ptr<Ui_networkVersionDialog> _ui;

  public slots:
    void sdk_selection_changed(int index);

  private:
    void _set_sdk_options();

    int _current_sdk_selection = DEFAULT_SELECTION;
};

}  // namespace tandrel::app
