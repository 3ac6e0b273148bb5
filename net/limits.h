#pragma once
// Every cap and time limit of the network requests, in one place so that no two requests of the
// same kind disagree.
#include <QtGlobal>

#include <chrono>

namespace tandrel::net {

// Downloads (network information, release files): the longest wait for any sign of life from the
// server before a transfer counts as stalled.
inline constexpr std::chrono::milliseconds DOWNLOAD_INACTIVITY_TIMEOUT{30000};
// Largest body a download may have, announced or not: the files fetched are small, and a server
// streaming for ever must not fill the disk.
inline constexpr qint64 MAX_DOWNLOAD_BYTES = 64 * 1024 * 1024;
inline constexpr int MAX_DOWNLOAD_REDIRECTS = 10;
// The release service answers with a download address, a line of text; anything longer is not one.
inline constexpr qint64 MAX_RELEASE_ADDRESS_REPLY = 16 * 1024;

// Identity provider: the whole request, answer included, so a server that trickles bytes cannot
// hold a sign-in for ever.
inline constexpr std::chrono::milliseconds IDENTITY_REQUEST_TIMEOUT{30000};
// An identity provider answer is a small JSON document; a larger body is not read.
inline constexpr qint64 MAX_IDENTITY_ANSWER_BYTES = 1024 * 1024;

// How often a request looks at its stop flag; keeps cancel latency well under 0.5 s.
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{100};
// Largest piece read from the network at once, and the read-ahead allowed per request: an answer
// is counted against its cap before more of it is taken.
inline constexpr qint64 READ_CHUNK_BYTES = 64 * 1024;
inline constexpr qint64 READ_BUFFER_BYTES = 256 * 1024;

}  // namespace tandrel::net
