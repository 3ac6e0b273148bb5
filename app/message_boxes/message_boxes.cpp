/*
 * Builds each modal box through one helper, run_box, which blocks in exec() until the user answers
 * and returns the button chosen. The public functions differ in icon, title and buttons, and one
 * of them turns the answer into a bool.
 */
#include "app/message_boxes/message_boxes.h"

#include <QMessageBox>

namespace tandrel::app {

namespace {

int run_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
            QMessageBox::StandardButtons buttons) {
    QMessageBox box(parent);
    box.setIcon(icon);
    // A null title, as display_ok_cancel passes, leaves the box's own title untouched; an empty
    // but non-null one would still be set.
    if (!title.isNull()) box.setWindowTitle(title);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setStandardButtons(buttons);
    return box.exec();
}

}  // namespace

void display_message(QWidget* parent, const QString& title, const QString& text) {
    run_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok);
}

void display_info(QWidget* parent, const QString& info_msg) {
    run_box(parent, QMessageBox::Information, QStringLiteral("Info"), info_msg, QMessageBox::Ok);
}

void display_error(QWidget* parent, const QString& error_msg) {
    run_box(parent, QMessageBox::Critical, QStringLiteral("Error"), error_msg, QMessageBox::Ok);
}

bool display_ok_cancel(QWidget* parent, const QString& question) {
    // Escape or closing the box counts as Cancel in Qt, so it yields false.
    return run_box(parent, QMessageBox::Warning, QString(), question,
                   QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
}

}  // namespace tandrel::app
