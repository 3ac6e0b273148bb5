#pragma once
// The Device Output view's text rule, without widgets: optional time stamps at line starts.
#include <QString>

namespace tandrel::app {

// Prefixes every line that starts within `text` with `stamp`. `at_line_start` carries over
// between pieces: output arrives in arbitrary pieces, and a line is stamped once, when its first
// character arrives.
inline QString stamp_output_lines(const QString& text, const QString& stamp, bool& at_line_start) {
    QString out;
    out.reserve(text.size() + stamp.size());
    for (const QChar c : text) {
        if (at_line_start) {
            out += stamp;
            at_line_start = false;
        }
        out += c;
        if (c == QLatin1Char('\n')) at_line_start = true;
    }
    return out;
}

}  // namespace tandrel::app
