/*
 * Prepares a BLE adapter image for sending: loads the file, hashes it and builds the CBOR command
 * that announces its size and digest. The functions share no state, and unusable input is reported
 * as BleUpdateError.
 */
#include "ble/update_command.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <QByteArray>
#include <QCborArray>
#include <QCryptographicHash>

#include <fmt/format.h>

#include "ble/errors.h"

namespace tandrel::ble {

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(data.data()),
                                static_cast<qsizetype>(data.size())));
    const QByteArray digest = hash.result();
    return {digest.begin(), digest.end()};
}

std::string hex_lower(std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve(data.size() * 2);
    // Two digits per byte, leading zero kept: 0x0a gives "0a", so the text is exactly twice as
    // long as the data.
    for (std::uint8_t b : data) out += fmt::format("{:02x}", b);
    return out;
}

QCborMap build_update_command(std::span<const std::uint8_t> image) {
    const auto digest = sha256(image);
    const QCborArray header{static_cast<qint64>(image.size()),
                            QByteArray(reinterpret_cast<const char*>(digest.data()),
                                       static_cast<qsizetype>(digest.size())),
                            QByteArray(HEADER_MAGIC)};
    QCborMap command;
    command.insert(QStringLiteral("bu"), VELQA_FILE_TYPE_BLE);
    // The header goes in as a byte string holding its own CBOR encoding, not as a nested array, so
    // a reader has to decode twice.
    command.insert(QStringLiteral("h"), header.toCborValue().toCbor());
    return command;
}

std::size_t chunk_size_for(std::uint32_t remote_max_payload) {
    // Without this check a maximum of 0 would wrap around in the unsigned subtraction and 1 would
    // give chunks without data. A maximum of 256 gives 255.
    if (remote_max_payload < 2) {
        throw BleUpdateError(fmt::format(
            "The BLE adapter accepts payloads of at most {} byte(s), which leaves no room for "
            "image data (at least 2 are needed). Its firmware cannot be updated this way.",
            remote_max_payload));
    }
    return remote_max_payload - 1;
}

std::vector<std::uint8_t> read_image(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code overload does not throw: a path that cannot be examined passes here and is
    // left to the open below. A folder needs its own test because Linux can open one for reading
    // and fail only at the read.
    if (std::filesystem::is_directory(path, ec)) {
        throw BleUpdateError(fmt::format("The image {} is a folder, not a file", path.string()));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw BleUpdateError(
            fmt::format("Cannot open the image {}: {}", path.string(), std::strerror(errno)));
    }
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    if (in.bad()) throw BleUpdateError(fmt::format("Cannot read the image {}", path.string()));
    if (data.empty()) {
        throw BleUpdateError(fmt::format(
            "The image {} is empty: choose the adapter's firmware file", path.string()));
    }
    return data;
}

}  // namespace tandrel::ble
