#pragma once
// Choosing a file in a (non-native) QFileDialog from a test.
#include <QFileDialog>
#include <QString>
#include <QWidget>

namespace tandrel::test {

// Puts `path` into the dialog's file name field. QFileDialog::selectFile leaves that field alone
// while it has the keyboard focus, which it gets at some point after the dialog shows; so the
// focus is taken away first, or a loaded machine would accept the proposed name instead.
inline void select_file(QFileDialog* dialog, const QString& path) {
    if (QWidget* focused = dialog->focusWidget()) focused->clearFocus();
    dialog->selectFile(path);
}

}  // namespace tandrel::test
