#pragma once
// The common modal boxes. Texts are shown as plain text: they often come from a device or a
// file, and rich text there would render markup the user never wrote.
#include <QString>

class QWidget;

namespace tandrel::app {

// Information icon, the given title, OK.
void display_message(QWidget* parent, const QString& title, const QString& text);
// Information icon, title "Info", OK.
void display_info(QWidget* parent, const QString& info_msg);
// Critical icon, title "Error", OK.
void display_error(QWidget* parent, const QString& error_msg);
// Warning icon, no title, OK and Cancel; true exactly when the user chose OK.
bool display_ok_cancel(QWidget* parent, const QString& question);

}  // namespace tandrel::app
