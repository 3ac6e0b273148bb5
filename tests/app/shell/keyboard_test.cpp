// The window from the keyboard: shortcuts for the main actions, Tab order in reading order,
// Enter and Escape in its dialogs, and accessible names that match the labels beside the fields.
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QtTest>

#include "app/logs_tab/rssi_view_dialog.h"
#include "app/message_boxes/message_boxes.h"
#include "app/shell/main_window.h"
#include "app/update_tab/network_info_mode.h"
#include "app/update_tab/sdk_select_dialog.h"
#include "tests/app/support/window_driver.h"
#include "ui_main.h"

using namespace tandrel::app;

namespace {

// Drives a real MainWindow with synthetic key presses and checks the tab, focus, session state or
// dialog that results. The helpers pair labels with fields from the layouts, read accessible names
// and walk the focus chain; the labelling and Tab order tests gather their mismatches and report
// them in one message. Before each test init clears the stored settings and shows a fresh window,
// and cleanup closes it, so no window is shared between tests. Keys mostly go through press, which
// also runs pending events.
bool is_field(QWidget* w) {
    return qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) ||
           qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QPlainTextEdit*>(w);
}

// The first widget of a layout item, looking into nested layouts.
QWidget* first_widget(QLayoutItem* item) {
    // An empty grid cell arrives here as null, so callers can pass itemAtPosition results
    // unchecked.
    if (!item) return nullptr;
    if (item->widget()) return item->widget();
    // Items are searched depth first in layout order, so a row box inside a grid cell stands for
    // its first widget. A spacer is neither widget nor layout and ends in null.
    if (QLayout* inner = item->layout()) {
        for (int i = 0; i < inner->count(); ++i)
            if (QWidget* w = first_widget(inner->itemAt(i))) return w;
    }
    return nullptr;
}

// Drops the mnemonic mark and one closing colon, so "&Port:" becomes "Port", the form an
// accessible name is compared with.
QString label_text(QLabel* label) {
    QString t = label->text();
    t.remove(QLatin1Char('&'));
    if (t.endsWith(QLatin1Char(':'))) t.chop(1);
    return t.trimmed();
}

// Every field that sits right after a label in its row: (label text, field).
QList<QPair<QString, QWidget*>> labelled_fields(QWidget* root) {
    QList<QPair<QString, QWidget*>> found;
    // The search is recursive, so a box nested in a grid cell is also visited as a layout of its
    // own.
    for (QLayout* layout : root->findChildren<QLayout*>()) {
        if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
            for (int r = 0; r < grid->rowCount(); ++r) {
                for (int c = 0; c + 1 < grid->columnCount(); ++c) {
                    // A label spanning columns 0 and 1 is returned for both. From column 0 the
                    // next widget is the label itself, which is no field; from column 1 the scan
                    // goes on to the real neighbour.
                    auto* label = qobject_cast<QLabel*>(first_widget(grid->itemAtPosition(r, c)));
                    // Text with a link is not taken as the name of the field beside it.
                    if (!label || label->text().contains(QLatin1String("<a"))) continue;
                    // Empty cells are skipped, but the first widget found decides: label, button,
                    // edit gives no pair.
                    for (int n = c + 1; n < grid->columnCount(); ++n) {
                        QWidget* next = first_widget(grid->itemAtPosition(r, n));
                        if (!next) continue;
                        if (is_field(next)) found.append({label_text(label), next});
                        break;
                    }
                }
            }
        } else if (auto* box = qobject_cast<QBoxLayout*>(layout)) {
            // In a box only direct neighbours count; a spacer or nested layout between label and
            // field has no widget and breaks the pair.
            for (int i = 0; i + 1 < box->count(); ++i) {
                auto* label = qobject_cast<QLabel*>(box->itemAt(i)->widget());
                QWidget* next = box->itemAt(i + 1)->widget();
                if (label && next && is_field(next)) found.append({label_text(label), next});
            }
        }
    }
    return found;
}

// A widget without an accessible interface gives an empty name, which then shows up as a mismatch.
// Qt owns the interface, so it is not deleted here.
QString accessible_name(QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a ? a->text(QAccessible::Name) : QString();
}

// The text of the label the widget is "labelled by" for assistive technology.
QString labelled_by(QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    if (!a) return {};
    for (const auto& [other, relation] : a->relations(QAccessible::Label)) {
        if (other) return other->text(QAccessible::Name);
    }
    return {};
}

// Focusable widgets of `page`, in the order Tab visits them from its first one.
QList<QWidget*> tab_chain(QWidget* window, QWidget* page) {
    QList<QWidget*> chain;
    QWidget* w = window;
    // The focus chain is a ring through the whole window, so the walk ends on coming back to the
    // start; the bound keeps a broken ring from looping forever.
    for (int guard = 0; guard < 2000; ++guard) {
        w = w->nextInFocusChain();
        if (w == window) break;
        // Widgets on a tab that is not current are hidden and drop out here, so the caller must
        // select the tab first.
        if (!page->isAncestorOf(w) || !w->isVisibleTo(window) || !w->isEnabled()) continue;
        if (!(w->focusPolicy() & Qt::TabFocus)) continue;
        // A widget with a focus proxy passes its focus on and is no stop of its own.
        if (w->focusProxy()) continue;
        chain.append(w);
    }
    return chain;
}

// Reading order: rows top to bottom (a row is within half a line), left to right in a row.
bool reads_before(QWidget* a, QWidget* b, QWidget* window) {
    const QPoint pa = a->mapTo(window, QPoint(0, a->height() / 2));
    const QPoint pb = b->mapTo(window, QPoint(0, b->height() / 2));
    // Centres at heights 100 and 108 are one row, so the left edges decide; at 100 and 120 the
    // higher one comes first. Equal left edges count as in order.
    if (std::abs(pa.y() - pb.y()) > 12) return pa.y() < pb.y();
    return pa.x() <= pb.x();
}

// Unnamed widgets appear by class name, so a failure message still shows every stop.
QString describe(const QList<QWidget*>& chain) {
    QStringList names;
    for (QWidget* w : chain)
        names << (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                            : w->objectName());
    return names.join(" -> ");
}

}  // namespace

class KeyboardTest : public QObject {
    Q_OBJECT

    std::unique_ptr<MainWindow> _w;
    // Valid only between init and cleanup, while _w holds a window.
    Ui_main& ui() { return *_w->_ui; }

    // Running events straight after the keys lets posted work finish before the caller looks.
    // Slower results still need a QTRY macro.
    void press(QKeySequence keys) {
        QTest::keySequence(_w.get(), keys);
        QCoreApplication::processEvents();
    }

  private slots:
    void init() {
        // Cleared before the window is built, so nothing an earlier test stored can shape the new
        // one.
        QSettings(QStringLiteral("Zentrik"), QStringLiteral("Tandrel")).clear();
        _w = std::make_unique<MainWindow>();
        _w->show();
        _w->activateWindow();
        // Window shortcuts fire only in the active window, so no test may start before this holds.
        QVERIFY(QTest::qWaitForWindowActive(_w.get()));
    }
    void cleanup() {
        // Closing first delivers the close event while MainWindow is still whole, which destroying
        // it alone would not do.
        _w->close();
        _w.reset();
    }

    void tabs_switch_from_anywhere() {
        // Focus sits in a field on purpose: the shortcuts must work from there too.
        ui().comboBoxSerialDevice->setFocus();
        press(QKeySequence(Qt::CTRL | Qt::Key_Tab));
        QCOMPARE(ui().tabWidget->currentIndex(), 1);
        // Shift with Tab arrives as Key_Backtab, so the sequence has to name that key.
        press(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab));
        QCOMPARE(ui().tabWidget->currentIndex(), 0);
        // From the first tab, going back wraps round to the last.
        press(QKeySequence(Qt::CTRL | Qt::Key_PageUp));
        QCOMPARE(ui().tabWidget->currentIndex(), ui().tabWidget->count() - 1);
        press(QKeySequence(Qt::ALT | Qt::Key_3));
        QCOMPARE(ui().tabWidget->currentWidget(), ui().tabLogs);
    }

    void find_goes_to_the_log_filter() {
        press(QKeySequence::Find);
        QCOMPARE(ui().tabWidget->currentWidget(), ui().tabLogs);
        // The focus is checked too, since showing the tab alone would leave typed text going
        // elsewhere.
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("logFilterEdit"));
    }

    void connect_and_cancel_from_the_keyboard() {
        ui().comboBoxSerialDevice->setCurrentIndex(0);  // Auto: waits for a device
        // One key does both: the first press starts connecting, the second cancels the attempt
        // that is still waiting.
        press(QKeySequence(Qt::CTRL | Qt::Key_K));
        QTRY_COMPARE(_w->session().state(), UiState::CONNECTING);
        press(QKeySequence(Qt::CTRL | Qt::Key_K));
        QTRY_COMPARE_WITH_TIMEOUT(_w->session().state(), UiState::DISCONNECTED, 10000);
    }

    // A greyed Update Device says why; an enabled one runs (here: into a missing file's error).
    void update_from_the_keyboard() {
        // Starting on another tab makes the switch to the update tab visible.
        ui().tabWidget->setCurrentWidget(ui().tabActivity);
        press(MainWindow::UPDATE_KEYS);
        QCOMPARE(ui().tabWidget->currentWidget(), ui().tabUpdate);
        QVERIFY2(_w->statusBar()->currentMessage().startsWith("No device connected"),
                 qPrintable(_w->statusBar()->currentMessage()));

        // Manual mode with a path that does not exist makes the update end in an error box, so the
        // forced CONNECTED state needs no device.
        ui().networkInfoModeComboBox->setCurrentIndex(MANUAL);
        ui().lineEditNetworkUpdate->setText("/no/such/netinfo.bin");
        _w->set_ui_state(UiState::CONNECTED);
        // Has to exist before the key press, because the modal box would otherwise wait for a
        // user.
        tandrel::test::ModalAnswers boxes;
        press(MainWindow::UPDATE_KEYS);
        QTRY_COMPARE(boxes.texts.size(), 1);
        QVERIFY2(boxes.texts[0].startsWith("File not found"), qPrintable(boxes.texts[0]));
        _w->set_ui_state(UiState::DISCONNECTED);
    }

    // Waits for a running discovery to end first, so the worker seen after F5 is the one F5
    // started.
    void refresh_and_log_keys_reach_their_actions() {
        // F5 starts a discovery while disconnected.
        QTRY_VERIFY(_w->_usbDetectorWorker == nullptr);
        // Checked before events run: a quick discovery is already over once they have.
        QTest::keySequence(_w.get(), QKeySequence(Qt::Key_F5));
        QVERIFY(_w->_usbDetectorWorker != nullptr);
        QCoreApplication::processEvents();
        QStringList dialogs;
        tandrel::test::ModalAnswers answers;
        answers.on_file_dialog = [&dialogs](QWidget* d) {
            dialogs << d->windowTitle();
            return false;  // rejected
        };
        press(QKeySequence::Open);
        QTRY_COMPARE(dialogs.size(), 1);
        // Nothing loaded: Save stays off, so Ctrl+S opens nothing.
        press(QKeySequence::Save);
        // A dialog that must not appear cannot be awaited, so a fixed pause gives a wrong one time
        // to open.
        QTest::qWait(200);
        QCOMPARE(dialogs.size(), 1);
    }

    // The same key starts and stops. The button's text tells the state, and the connection group
    // must be disabled while the station runs.
    void station_key_starts_and_stops_the_station() {
        press(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
        QWidget* station = ui().tabWidget->currentWidget();
        QCOMPARE(station->objectName(), QStringLiteral("tabStation"));
        auto* start = station->findChild<QPushButton*>("stationStartButton");
        QTRY_COMPARE(start->text(), QStringLiteral("Stop"));
        QVERIFY(!ui().groupBoxConnection->isEnabled());
        press(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
        QTRY_COMPARE_WITH_TIMEOUT(start->text(), QStringLiteral("Start"), 10000);
    }

    void every_labelled_field_is_named_after_its_label() {
        QStringList wrong;
        int checked = 0;
        for (const auto& [label, field] : labelled_fields(_w.get())) {
            ++checked;
            QString name = accessible_name(field);
            // On Linux Qt names a combo box after its current item and says what it is for
            // through the "labelled by" relation, which screen readers read out.
            if (qobject_cast<QComboBox*>(field)) name = labelled_by(field);
            if (name.compare(label, Qt::CaseInsensitive) != 0)
                wrong << QStringLiteral("%1: \"%2\" beside \"%3\"")
                             .arg(field->objectName(), name, label);
        }
        // Without this floor, a layout change that leaves no pairs to find would let the test pass
        // with nothing checked.
        QVERIFY(checked >= 7);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("\n")));
    }

    void tab_follows_reading_order_on_every_tab() {
        QStringList wrong;
        for (int i = 0; i < ui().tabWidget->count(); ++i) {
            // The page has to be current and laid out before its chain is read, as hidden widgets
            // are skipped and positions are compared.
            ui().tabWidget->setCurrentIndex(i);
            QCoreApplication::processEvents();
            for (QWidget* page :
                 {static_cast<QWidget*>(ui().groupBoxConnection), ui().tabWidget->widget(i)}) {
                const QList<QWidget*> chain = tab_chain(_w.get(), page);
                for (int k = 0; k + 1 < chain.size(); ++k) {
                    // Only neighbours are compared; the first pair out of order reports the whole
                    // chain and ends this page.
                    if (!reads_before(chain[k], chain[k + 1], _w.get())) {
                        wrong << page->objectName() + ": " + describe(chain);
                        break;
                    }
                }
            }
        }
        // The connection group is checked once per tab, so the same fault there would be listed
        // several times.
        wrong.removeDuplicates();
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join("\n")));
    }

    void dialogs_answer_enter_and_escape() {
        // Enter accepts, Escape cancels: the SDK choice, the RSSI view, the OK/Cancel question.
        for (int key : {Qt::Key_Return, Qt::Key_Escape}) {
            SDKSelectDialog sdk(_w.get());
            // The timer fires only once exec runs its event loop, so the key reaches an open
            // dialog.
            QTimer::singleShot(0, &sdk, [&sdk, key] { QTest::keyClick(&sdk, Qt::Key(key)); });
            const int result = sdk.exec();
            QCOMPARE(result,
                     key == Qt::Key_Return ? int(QDialog::Accepted) : int(QDialog::Rejected));

            bool answered = false;
            // display_ok_cancel makes its box itself, so the box can only be found as the active
            // modal widget.
            QTimer::singleShot(50, _w.get(), [key] {
                if (QWidget* box = QApplication::activeModalWidget())
                    QTest::keyClick(box, Qt::Key(key));
            });
            answered = display_ok_cancel(_w.get(), QStringLiteral("Go on?"));
            QCOMPARE(answered, key == Qt::Key_Return);
        }
        // The RSSI view: Enter saves the values (its file dialog opens), Escape closes it.
        RSSIViewDialog rssi(_w.get(), {-70, -65});
        QStringList dialogs;
        tandrel::test::ModalAnswers answers;
        answers.on_file_dialog = [&dialogs](QWidget* d) {
            dialogs << d->windowTitle();
            return false;
        };
        QTimer::singleShot(0, &rssi, [&rssi] { QTest::keyClick(&rssi, Qt::Key_Return); });
        // The gap lets the file dialog open and be rejected first. Ending in Rejected with one
        // title recorded shows that Enter left the view open and Escape saved nothing.
        QTimer::singleShot(300, &rssi, [&rssi] { QTest::keyClick(&rssi, Qt::Key_Escape); });
        QCOMPARE(rssi.exec(), int(QDialog::Rejected));
        QCOMPARE(dialogs, QStringList{"Save RSSI Log As"});
    }
};

QTEST_MAIN(KeyboardTest)
#include "keyboard_test.moc"
