/*
 * Moves IPv4 datagrams in batches with recvmmsg and sendmmsg and waits for readable sockets with
 * epoll. Both batch functions work through the caller's span in chunks of at most kMaxBatch,
 * filling stack arrays of headers, iovecs and addresses for each chunk, and never block. System
 * errors become the platform's last error through Fail, which returns -1. ReadySet owns one epoll
 * descriptor: Add registers a socket under a caller's tag, and Wait hands that tag back for each
 * readable socket.
 */
#include "platform/udp_batch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::net {

namespace {

// Must run right after the failing call, before anything else can change errno.
int Fail() {
  SetLastError(ErrorFromErrno(errno));
  return -1;
}

bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

// Fills datagrams from the front of batch and returns how many; 0 when none is waiting. An error
// after some arrived returns that count instead of -1.
int ReceiveBatch(Socket& socket, std::span<Datagram> batch) {
  mmsghdr messages[kMaxBatch];
  iovec vectors[kMaxBatch];
  sockaddr_in from[kMaxBatch];
  int taken = 0;
  while (static_cast<std::size_t>(taken) < batch.size()) {
    const std::size_t n = std::min(kMaxBatch, batch.size() - static_cast<std::size_t>(taken));
    for (std::size_t i = 0; i < n; ++i) {
      Datagram& d = batch[static_cast<std::size_t>(taken) + i];
      vectors[i] = {d.data, d.capacity};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int got;
    do {
      got = ::recvmmsg(socket.handle(), messages, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      if (WouldBlock()) return taken;
      return taken > 0 ? taken : Fail();
    }
    for (int i = 0; i < got; ++i) {
      Datagram& d = batch[static_cast<std::size_t>(taken + i)];
      // The clamp keeps size within the buffer whatever msg_len reports.
      d.size = std::min<std::size_t>(messages[i].msg_len, d.capacity);
      // Address keeps ip and port in host order.
      d.peer = Address{ntohl(from[i].sin_addr.s_addr), ntohs(from[i].sin_port)};
    }
    taken += got;
    if (static_cast<std::size_t>(got) < n) break;  // nothing more waiting
  }
  return taken;
}

// Sends from the front of batch and returns how many went out; a short count from the kernel ends
// the loop, leaving the rest to the caller. MSG_NOSIGNAL keeps a failing send from raising
// SIGPIPE.
int SendBatch(Socket& socket, std::span<const Datagram> batch) {
  mmsghdr messages[kMaxBatch];
  iovec vectors[kMaxBatch];
  sockaddr_in to[kMaxBatch];
  int sent = 0;
  while (static_cast<std::size_t>(sent) < batch.size()) {
    const std::size_t n = std::min(kMaxBatch, batch.size() - static_cast<std::size_t>(sent));
    for (std::size_t i = 0; i < n; ++i) {
      const Datagram& d = batch[static_cast<std::size_t>(sent) + i];
      vectors[i] = {d.data, d.size};
      to[i] = {};
      to[i].sin_family = AF_INET;
      to[i].sin_port = htons(d.peer.port);
      to[i].sin_addr.s_addr = htonl(d.peer.ip);
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &to[i];
      messages[i].msg_hdr.msg_namelen = sizeof to[i];
    }
    int done;
    do {
      done = ::sendmmsg(socket.handle(), messages, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (done < 0 && errno == EINTR);
    if (done < 0) {
      if (WouldBlock()) return sent;
      return sent > 0 ? sent : Fail();
    }
    sent += done;
    if (static_cast<std::size_t>(done) < n) break;
  }
  return sent;
}

struct ReadySet::Impl {
  int epoll = -1;
};

// A failed epoll_create1 leaves -1, which Add and Wait check and the destructor skips.
ReadySet::ReadySet() : impl_(std::make_unique<Impl>()) { impl_->epoll = ::epoll_create1(EPOLL_CLOEXEC); }

ReadySet::~ReadySet() {
  if (impl_->epoll >= 0) ::close(impl_->epoll);
}

// Watches readability only; tag comes back unchanged from Wait.
bool ReadySet::Add(const Socket& socket, std::uint64_t tag) {
  if (impl_->epoll < 0) return Fail(), false;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = tag;
  if (::epoll_ctl(impl_->epoll, EPOLL_CTL_ADD, socket.handle(), &e) < 0) return Fail(), false;
  return true;
}

int ReadySet::Wait(std::span<std::uint64_t> ready, std::int64_t timeout_us) {
  if (impl_->epoll < 0) return Fail();
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  // Never more events than ready can hold, so every reported tag has a slot.
  const int want = static_cast<int>(std::min<std::size_t>(ready.size(), kMaxEvents));
  // epoll waits in whole milliseconds: a shorter wait just looks.
  const int timeout_ms = timeout_us < 0 ? -1 : static_cast<int>(std::min<std::int64_t>(timeout_us / 1000, 1 << 30));
  int n;
  do {
    n = ::epoll_wait(impl_->epoll, events, want, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail();
  for (int i = 0; i < n; ++i) ready[static_cast<std::size_t>(i)] = events[i].data.u64;
  return n;
}

}  // namespace platform::net
