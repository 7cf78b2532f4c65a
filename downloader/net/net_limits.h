// Every bound the downloader's network code puts on what a server or a peer
// sends, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/http/transfer_budget.h"

namespace zelt {

// HTTP responses.
inline constexpr std::size_t kMaxHttpHeaderBytes = 64 * 1024;      // status line + fields
inline constexpr std::size_t kMaxHttpChunkLine = 1024;             // size line with extensions
inline constexpr std::size_t kMaxHttpInterimResponses = 8;         // 1xx before the real one
inline constexpr std::size_t kMaxHttpKeptBody = 64 * 1024 * 1024;  // body held in memory
inline constexpr std::size_t kMaxHttpPortion = 16 * 1024 * 1024;   // one OnData call
inline constexpr std::size_t kHttpReadSize = 16384;                // one receive
inline constexpr int kMaxHttpRedirects = 5;
inline constexpr std::size_t kMaxRequestUrlBytes = 4096;           // one request's URL
inline constexpr std::uint32_t kHttpNoProgressMs = 10000;
// Total time of any request, on top of its own time-outs: the bytes it asks
// for at the floor rate, never less than the minimum, so that a server that
// trickles cannot hold a request (or the program's end) for ever. A request
// whose length is not known ahead is granted the body length once the head
// has announced it.
inline constexpr std::uint32_t kHttpFloorBytesPerSecond = kestra::http::kFloorBytesPerSecond;
inline constexpr std::uint32_t kHttpMinTotalMs = kestra::http::kMinTotalMs;
inline constexpr std::uint32_t kHttpWaitSliceMs = 10;
inline constexpr std::size_t kMaxPostBodyBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxPostAnswerBytes = 64 * 1024;

// Framed TCP messages and datagrams of the handles.
inline constexpr std::size_t kFrameHeaderBytes = 12;
inline constexpr std::uint32_t kDefaultFrameLimit = 16 * 1024 * 1024;  // "unlimited" queues
inline constexpr std::size_t kMaxDatagramBytes = 512;
inline constexpr std::size_t kMaxSelectSockets = 1024;
inline constexpr std::uint32_t kLimiterWindowMs = 2000;
// One read of a connected socket.
inline constexpr std::size_t kTcpReadSize = 65536;
// What one connected socket may read in one turn of its poller: a peer that
// sends without pause is left the rest for the next turn, so the other
// handles (and the listener's accepts) get their turn meanwhile.
inline constexpr std::size_t kTcpReadPerTurn = 4 * kTcpReadSize;

// Message buffers kept for reuse by a poller (BufferPool): a few, each large
// enough for the largest peer message and its frame. A message starts in a
// buffer of kMessageStartBytes and gets one of its whole size once that much
// has come, so a peer that only announces a large message is not given its
// memory.
inline constexpr std::size_t kMaxSpareBuffers = 4;
inline constexpr std::size_t kMinSpareBufferBytes = 64 * 1024;
inline constexpr std::size_t kMaxSpareBufferBytes = 2 * 1024 * 1024 + 64 * 1024;
inline constexpr std::size_t kMessageStartBytes = 64 * 1024;

}  // namespace zelt
