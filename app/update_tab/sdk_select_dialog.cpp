/*
 * Offers the SDK choices in a combo box and keeps the chosen one as a number, while the button box
 * accepts or rejects the dialog.
 */
#include "app/update_tab/sdk_select_dialog.h"

#include <QPushButton>

#include "ui_networkVersionDialog.h"

namespace tandrel::app {

SDKSelectDialog::SDKSelectDialog(QWidget* parent)
    : QDialog(parent), _ui(std::make_unique<Ui_networkVersionDialog>()) {
    _ui->setupUi(this);
    // Filled before the combo box signal is connected, so filling it does not reach
    // sdk_selection_changed; the starting selection is therefore set by hand.
    _set_sdk_options();
    _current_sdk_selection = DEFAULT_SELECTION;
    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(_ui->sdkSelectComboBox, &QComboBox::currentIndexChanged, this,
            &SDKSelectDialog::sdk_selection_changed);
}

SDKSelectDialog::~SDKSelectDialog() = default;

void SDKSelectDialog::_set_sdk_options() {
    QComboBox* combo = _ui->sdkSelectComboBox;
    combo->clear();
    for (std::size_t i = 0; i < SDK_DISPLAY_LABELS.size(); ++i)
        combo->addItem(QString::fromUtf8(SDK_DISPLAY_LABELS[i]), int(i));
    combo->setCurrentIndex(DEFAULT_SELECTION);
}

// An index without item data, such as -1 for no current item, gives -1.
void SDKSelectDialog::sdk_selection_changed(int index) {
    const QVariant data = _ui->sdkSelectComboBox->itemData(index);
    _current_sdk_selection = data.isValid() ? data.toInt() : -1;
}

}  // namespace tandrel::app
