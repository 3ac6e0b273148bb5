#pragma once
// Bytes and text across the line between Qt and the standard library. Header-only and included
// only by Qt code: tandrel_common itself is also built without Qt.
#include <cstdint>
#include <span>
#include <string_view>

#include <QByteArray>
#include <QString>

namespace tandrel {

// UTF-8 bytes from the device and the tools, as text for the window.
inline QString qtext(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A view of the bytes; valid while `bytes` lives unchanged.
inline std::span<const std::uint8_t> byte_span(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())};
}

}  // namespace tandrel
