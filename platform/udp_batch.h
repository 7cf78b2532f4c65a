// Many datagrams per system call, and the readiness of many sockets at once:
// for a load generator or a server that must not spend one call per
// datagram, nor look at every socket to find the few that have something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/net.h"

namespace platform::net {

// One datagram of a batch, in the caller's buffer.
struct Datagram {
  char* data = nullptr;
  std::size_t capacity = 0;  // of data, for receiving
  std::size_t size = 0;      // bytes received, or bytes to send
  Address peer;              // where it came from, or where it goes
};

// At most this many datagrams go through one system call; a longer batch
// takes several.
inline constexpr std::size_t kMaxBatch = 64;

// Takes the datagrams waiting now, at most batch.size(), never waiting
// whatever the socket's mode. The number taken; 0 when none was waiting; -1
// on another failure (the last error says which). A datagram longer than its
// buffer is cut to the buffer.
int ReceiveBatch(Socket& socket, std::span<Datagram> batch);

// Sends the datagrams in order, never waiting. The number sent, which is
// fewer when the socket could take no more; -1 when the first failed for
// another reason.
int SendBatch(Socket& socket, std::span<const Datagram> batch);

// Sockets watched for something to read, each named by a tag of the
// caller's. The sockets stay the caller's: remove none while watched, close
// none before the set is gone.
class ReadySet {
 public:
  ReadySet();
  ~ReadySet();
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;

  bool Add(const Socket& socket, std::uint64_t tag);
  // Waits timeout_us at most (0: just look) for readable sockets; fills
  // ready with their tags, at most ready.size(). The number filled, 0 when
  // the time ran out, -1 on error.
  int Wait(std::span<std::uint64_t> ready, std::int64_t timeout_us);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::net
