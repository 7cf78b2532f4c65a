// Every bound of kestra-tracker in one place: how many members it keeps, how
// fast it refuses, how much work one turn of its loop may do, and what a
// statistics row may claim. The ones an operator may change are defaults of
// command-line options (see main.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestra::tracker {

// Members kept at once (option --max-members).
inline constexpr std::size_t kMaxMembers = 100000;
// Members whose datagrams come from one IPv4 address (option
// --members-per-address): many players may share an address, as behind the
// NAT of an internet café, but one host cannot fill the tracker.
inline constexpr std::size_t kDefaultMembersPerAddress = 64;
// LoginRefuse goes out at most once per interval to one address (and to one
// slot of the pacer's table, so at most kRefusalSlots a second in all): a
// refusal answers any source, forged ones too, and must not become a flood.
inline constexpr std::uint64_t kRefusalIntervalMs = 1000;
inline constexpr std::size_t kRefusalSlots = 4096;

// The loop: at most this many datagrams between two looks at the clock, so
// that forgetting and writing statistics go on under a flood.
inline constexpr std::size_t kDatagramsPerTurn = 256;
// The socket's buffer of datagrams waiting: room for a burst of some ten
// thousand while a turn is handled (the system may cap it; Linux takes at
// most twice net.core.rmem_max).
inline constexpr std::size_t kReceiveBufferBytes = std::size_t{4} << 20;
// Silent members are forgotten in slices, one slice per tick, so that
// 100,000 members falling silent together never stall the answers.
inline constexpr std::uint64_t kTickMs = 100;
inline constexpr std::size_t kForgetPerTick = 2000;

// A shared store (Redis): how long the tracker waits for it, how often it
// tries to connect again while it is away, and how often it says so.
inline constexpr int kStoreConnectTimeoutMs = 300;
inline constexpr int kStoreCommandTimeoutMs = 300;
inline constexpr std::uint64_t kStoreReconnectIntervalMs = 1000;
inline constexpr std::uint64_t kStoreNoticeIntervalMs = 10000;
// Operations per call of the store's script: enough to share its fixed
// cost, few enough that one call holds the server briefly.
inline constexpr std::size_t kOpsPerScript = 64;
// What a tracker remembers of the members it has answered (uid, token,
// swarm and address in one slot per uid, the newest wins) so that their
// heartbeats and peer requests need no script in the store: at most this
// many slots, 32 bytes each.
inline constexpr std::size_t kMaxSwarmCacheSlots = std::size_t{1} << 21;
// Swarms whose group sizes a Redis store remembers for drawing positions.
inline constexpr std::size_t kSwarmSizeSlots = std::size_t{1} << 16;
// A group's count read back above this is not the store's.
inline constexpr std::uint64_t kMaxGroupSize = std::uint64_t{1} << 31;
// A member's mark in a shared store lives this long after its last
// datagram: longer than the longest --idle-seconds, so that the forgetting
// can tell from it how long any member has been silent.
inline constexpr std::uint64_t kMarkHorizonMs = std::uint64_t{2} * 86400 * 1000;
// A uid taken while the counter wraps is skipped; after this many taken in a
// row a Login is refused as if the store were full.
inline constexpr int kUidAttempts = 64;

// Statistics: a task's bytes (option --max-task-mib) and a download's speed
// (option --max-mib-per-second) beyond which a row is not believed.
inline constexpr std::uint64_t kDefaultMaxTaskMib = 64 * 1024;
inline constexpr std::uint64_t kDefaultMaxMibPerSecond = 1024;
// Times: no download started before 2000-01-01, ends more than a day after
// the tracker's own clock (clocks of players are wrong by that much at most
// when they are honest) or lasts longer than 30 days.
inline constexpr std::int64_t kEarliestStart = 946684800;
inline constexpr std::int64_t kClockSkewSeconds = 86400;
inline constexpr std::int64_t kMaxDownloadSeconds = 30 * 86400;

}  // namespace kestra::tracker

namespace kestra::tracker {

// The operators' HTTP port (--metrics): one small GET per connection. A
// request head longer than this is answered 431; one not complete in time,
// or a connection beyond the count, is closed.
inline constexpr std::size_t kMaxRequestHeadBytes = 8192;
inline constexpr std::size_t kMaxRequestTargetBytes = 1024;
inline constexpr std::size_t kMaxRequestHeaderLines = 64;
inline constexpr std::uint64_t kRequestTimeMs = 2000;
inline constexpr std::size_t kMaxMetricsConnections = 16;
// How often the HTTP thread looks whether it must stop.
inline constexpr std::uint64_t kMetricsPollMs = 100;
// The health answer turns unhealthy when the datagram loop has not come to
// its tick for this long (it comes every kTickMs).
inline constexpr std::uint64_t kLoopStallMs = 5000;

// Stopping (SIGTERM, SIGINT): the waiting statistics rows are tried this
// long, a try every kStopRetryMs, before the tracker gives up on them.
inline constexpr std::uint64_t kStopFlushMs = 3000;
inline constexpr std::uint64_t kStopRetryMs = 200;

// The credentials file (--credentials): its size and one password's.
inline constexpr std::size_t kMaxCredentialsFileBytes = 16384;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

}  // namespace kestra::tracker
