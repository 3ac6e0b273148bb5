/*
 * Makes text fit for a CSV cell or a terminal; csv_cell passes its value through printable_text
 * first, then decides on quoting.
 */
#include "history/run_csv.h"

namespace tandrel::history {

QString printable_text(const QString& value) {
    if (!value.contains(QChar(0))) return value;
    return QString(value).replace(QChar(0), QChar(0xfffd));
}

QString csv_cell(const QString& given) {
    QString value = printable_text(given);
    // A leading formula sign forces quotes: =1+2 becomes "'=1+2".
    const bool formula = !value.isEmpty() && QString("=+-@\t\r").contains(value.front());
    if (formula) value.prepend('\'');
    if (!formula && !value.contains(',') && !value.contains('"') && !value.contains('\n') &&
        !value.contains('\r'))
        return value;
    return '"' + value.replace("\"", "\"\"") + '"';
}

}  // namespace tandrel::history
