#include "tools/ble/update_command.h"

#include <QByteArray>
#include <QCborArray>

#include <fmt/format.h>

#include "common/qt_hash.h"
#include "tools/ble/errors.h"

namespace tandrel::ble {

// Two digits per byte with the leading zero kept: 0x0a gives "0a".
std::string hex_lower(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) out += fmt::format("{:02x}", b);
    return out;
}

QCborMap build_update_command(std::span<const std::uint8_t> image) {
    const QCborArray header{static_cast<qint64>(image.size()), sha256(image),
                            QByteArray(HEADER_MAGIC)};
    QCborMap command;
    command.insert(QStringLiteral("bu"), VELQA_FILE_TYPE_BLE);
    // The array is encoded first and inserted as bytes, so "h" is a CBOR byte string that itself
    // holds CBOR, not a nested array.
    command.insert(QStringLiteral("h"), header.toCborValue().toCbor());
    return command;
}

std::size_t chunk_size_for(std::uint32_t remote_max_payload) {
    if (remote_max_payload < 2) {
        throw BleUpdateError(fmt::format(
            "The BLE adapter accepts payloads of at most {} byte(s), which leaves no room for "
            "image data (at least 2 are needed). Its firmware cannot be updated this way.",
            remote_max_payload));
    }
    // One byte goes to the tag: a limit of 64 leaves 63. Without the check above, a limit of 0
    // would wrap round to a huge size.
    return remote_max_payload - 1;
}

}  // namespace tandrel::ble
