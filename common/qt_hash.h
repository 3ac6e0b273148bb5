#pragma once
// SHA-256 digests through Qt's hashing. Header-only and included only by Qt code: tandrel_common
// itself is also built without Qt.
#include <cstdint>
#include <optional>
#include <span>

#include <QByteArray>
#include <QCryptographicHash>
#include <QIODevice>

namespace tandrel {

// The 32-byte digest of `data`.
inline QByteArray sha256(std::span<const std::uint8_t> data) {
    return QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(data.data()),
                                                   static_cast<qsizetype>(data.size())),
                                    QCryptographicHash::Sha256);
}

// The digest of everything left to read in `device`, read in pieces so a large file is never
// held whole; nothing when a read fails.
inline std::optional<QByteArray> sha256(QIODevice& device) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&device)) return std::nullopt;
    return hash.result();
}

}  // namespace tandrel
