// Windows has no calls that take many datagrams at once: the batches go one
// datagram at a time, and readiness is asked of every watched socket.
#include "platform/udp_batch.h"

#include <algorithm>
#include <vector>

namespace platform::net {

int ReceiveBatch(Socket& socket, std::span<Datagram> batch) {
  int taken = 0;
  for (Datagram& d : batch) {
    const std::int64_t n = socket.RecvFrom(d.data, d.capacity, &d.peer);
    if (n < 0) {
      // Would-block, or an error after some datagrams were taken, ends the batch with the count so
      // far; eight slots with three waiting gives 3. Only an error on the first datagram gives -1.
      if (LastError() == kWSAEWOULDBLOCK || taken > 0) return taken;
      return -1;
    }
    d.size = static_cast<std::size_t>(n);
    ++taken;
  }
  return taken;
}

int SendBatch(Socket& socket, std::span<const Datagram> batch) {
  int sent = 0;
  for (const Datagram& d : batch) {
    if (socket.SendTo(d.data, d.size, d.peer) < 0) {
      // Same rule as receiving: the count sent so far, or -1 for an error on the first datagram.
      if (LastError() == kWSAEWOULDBLOCK || sent > 0) return sent;
      return -1;
    }
    ++sent;
  }
  return sent;
}

struct ReadySet::Impl {
  // Parallel lists with one entry and one tag per Add, kept at the same index.
  std::vector<PollEntry> entries;
  std::vector<std::uint64_t> tags;
};

ReadySet::ReadySet() : impl_(std::make_unique<Impl>()) {}
ReadySet::~ReadySet() = default;

bool ReadySet::Add(const Socket& socket, std::uint64_t tag) {
  impl_->entries.push_back({socket.handle(), kReadable, 0});
  impl_->tags.push_back(tag);
  return true;
}

int ReadySet::Wait(std::span<std::uint64_t> ready, std::int64_t timeout_us) {
  const int n = Poll(impl_->entries, timeout_us);
  // A zero or negative result from Poll, meaning a timeout or an error, is passed back as it is.
  if (n <= 0) return n;
  int filled = 0;
  // Tags of readable entries go out in Add order until ready is full; the rest wait for the next
  // call.
  for (std::size_t i = 0; i < impl_->entries.size() && static_cast<std::size_t>(filled) < ready.size(); ++i)
    if (impl_->entries[i].ready & kReadable) ready[static_cast<std::size_t>(filled++)] = impl_->tags[i];
  return filled;
}

}  // namespace platform::net
