/*
 * Runs non-blocking TCP and UDP handles from a polling turn. NetPoller holds the registered
 * handles. Each turn it asks them whether they want to read or write, polls their sockets without
 * waiting, then calls OnReadable, OnWritable, OnException and OnTimer on each. A generation
 * counter tells the turn when a callback changed the list. Every read and write passes through a
 * chain of BandwidthLimiters, including the poller's shared pair, and is counted into the poller's
 * moved_. Together with reported_, that count marks an idle turn, which WaitReady may sleep
 * through. TCP sends are framed, queued and reported in order, and the packet handle decodes
 * frames from the stream.
 */
#include "downloader/net/basicnet.h"

#include <algorithm>

#include "downloader/net/net_limits.h"
#include "platform/clock.h"
#include "platform/invariant.h"

namespace zelt::basicnet {

namespace pn = platform::net;

// ---------------------------------------------------------------- handle

BasicNetHandle::~BasicNetHandle() { poller_.Unregister(this); }

// Clearing the deadline means OnTimer fires no timeout for a closed handle. The queues are left
// for the reopening calls to clear.
void BasicNetHandle::Close() {
  socket_.Close();
  state_ = kClosed;
  has_deadline_ = false;
}

void BasicNetHandle::SetQueueLimit(std::uint32_t bytes) { queue_limit_ = bytes; }

// Takes the smallest remainder over the chain, and an empty chain means no limit. For example, 500
// left on the handle's own limiter and 200 on the shared one gives 200.
std::uint64_t BasicNetHandle::ReadAllowance(std::uint32_t now) {
  std::uint64_t allowance = UINT64_MAX;
  for (BandwidthLimiter* l : read_chain_) allowance = std::min(allowance, l->Remaining(now));
  return allowance;
}

std::uint64_t BasicNetHandle::WriteAllowance(std::uint32_t now) {
  std::uint64_t allowance = UINT64_MAX;
  for (BandwidthLimiter* l : write_chain_) allowance = std::min(allowance, l->Remaining(now));
  return allowance;
}

void BasicNetHandle::ConsumeRead(std::uint64_t bytes, std::uint32_t now) {
  // Counting into moved_ keeps the poller from taking this turn as idle.
  poller_.moved_ += bytes;
  for (BandwidthLimiter* l : read_chain_) l->Consume(bytes, now);
}

void BasicNetHandle::ConsumeWrite(std::uint64_t bytes, std::uint32_t now) {
  poller_.moved_ += bytes;
  for (BandwidthLimiter* l : write_chain_) l->Consume(bytes, now);
}

// A reported send also keeps the turn from counting as idle.
void BasicNetHandle::NoteReported() { ++poller_.reported_; }

void BasicNetHandle::RenewDeadline(std::uint32_t now) {
  if (timeout_ms_ == kNoLimit) {
    has_deadline_ = false;
    return;
  }
  has_deadline_ = true;
  // The deadline is set timeout_ms_ after now.
  deadline_ = now + timeout_ms_;  // wraps with the tick; see PastDeadline
}

// ---------------------------------------------------------------- TCP

bool BasicTcpHandle::Listen(std::uint16_t port, std::uint32_t ip, int backlog) {
  Close();
  // Reopening drops whatever was queued on the old socket without reporting it.
  queue_.clear();
  queued_bytes_ = 0;
  pn::Socket s = pn::ListenTcp(Address{ip, port}, backlog);
  if (!s.IsOpen() || !s.SetNonBlocking(true)) return false;
  socket_ = std::move(s);
  state_ = kListening;
  return true;
}

bool BasicTcpHandle::Connect(const Address& to, std::uint32_t from_ip) {
  Close();
  queue_.clear();
  queued_bytes_ = 0;
  reset_ = false;
  pn::Socket s;
  if (!s.OpenTcp() || !s.SetNonBlocking(true)) return false;
  // The local address is bound only when one is given, with port 0 so the system picks the port.
  if (from_ip != pn::kAnyIpv4 && !s.Bind(Address{from_ip, 0})) return false;
  remote_ = to;
  auto result = s.Connect(to);
  // Any result short of failure, including one still in progress, is settled in OnWritable or by
  // the deadline set below.
  if (result == pn::Socket::ConnectResult::Failed) return false;
  socket_ = std::move(s);
  state_ = kConnecting;
  RenewDeadline(poller_.Now());
  return true;
}

bool BasicTcpHandle::Attach(pn::Socket socket) {
  Close();
  queue_.clear();
  queued_bytes_ = 0;
  if (!socket.IsOpen() || !socket.SetNonBlocking(true)) return false;
  // When the peer address cannot be read, remote_ keeps its old value.
  if (auto peer = socket.PeerAddress()) remote_ = *peer;
  socket_ = std::move(socket);
  state_ = kConnected;
  return true;
}

void BasicTcpHandle::CheckInvariant() const {
  std::uint64_t sum = 0;
  for (const Queued& q : queue_) {
    KESTRA_INVARIANT(q.sent <= q.bytes.size(), "message sent beyond its bytes");
    sum += q.size;
  }
  KESTRA_INVARIANT(sum == queued_bytes_, "queued count off the queue");
  KESTRA_INVARIANT(!reset_ || state_ == kClosed, "reset handle not closed");
  KESTRA_INVARIANT((state_ == kClosed) == !socket_.IsOpen(), "closed state and socket disagree");
}

bool BasicTcpHandle::Admits(std::size_t size) const {
  if (state_ != kConnected || size == 0) return false;
  // The queue must stay strictly below the limit. With a limit of 1000 and 900 bytes queued, a
  // 100-byte message is refused.
  if (queue_limit_ != kNoLimit && queued_bytes_ + size >= queue_limit_) return false;
  // The message plus its frame header has to fit in 32 bits.
  return size <= UINT32_MAX - kFrameHeaderBytes;
}

bool BasicTcpHandle::Send(std::string_view message, std::uint32_t tag) {
  KESTRA_INVARIANT_CHECK;
  if (!Admits(message.size())) return false;
  return Enqueue(Wrap(message), static_cast<std::uint32_t>(message.size()), tag);
}

bool BasicTcpHandle::SendBuilt(std::string&& buffer, std::uint32_t tag) {
  KESTRA_INVARIANT_CHECK;
  // The buffer holds the frame header's room plus the message. A buffer no longer than the header
  // carries no message and is refused.
  if (buffer.size() <= kFrameHeaderBytes || !Admits(buffer.size() - kFrameHeaderBytes)) return false;
  const auto size = static_cast<std::uint32_t>(buffer.size() - kFrameHeaderBytes);
  WrapBuilt(buffer);
  return Enqueue(std::move(buffer), size, tag);
}

bool BasicTcpHandle::Enqueue(std::string&& bytes, std::uint32_t size, std::uint32_t tag) {
  Queued q;
  q.bytes = std::move(bytes);
  q.size = size;
  q.tag = tag;
  // queued_bytes_ counts message sizes without headers, which is what CheckInvariant sums.
  queued_bytes_ += q.size;
  queue_.push_back(std::move(q));
  // A queue that never gets a write turn (no quota, a peer that does not
  // read) must still time out.
  if (!has_deadline_) RenewDeadline(poller_.Now());
  // Alone in the queue: write what the socket takes now rather than a turn
  // later. Results and failures still come from the turn, never from here,
  // so the caller is not called back (or dropped) while it sends.
  if (queue_.size() == 1) WriteQueued(poller_.Now());
  return true;
}

std::optional<std::uint16_t> BasicTcpHandle::LocalPort() const {
  auto a = socket_.LocalAddress();
  if (!a) return std::nullopt;
  return a->port;
}

bool BasicTcpHandle::WantRead() {
  if (state_ == kListening) return true;
  // A connected handle with no read quota left is not polled for reading, so its data waits in the
  // socket until a window refills the quota.
  return state_ == kConnected && ReadAllowance(poller_.Now()) > 0;
}

bool BasicTcpHandle::WantWrite() {
  // A socket that is still connecting is polled for writability, because that is how the end of
  // the connect shows.
  if (state_ == kConnecting) return true;
  return state_ == kConnected && !queue_.empty() && WriteAllowance(poller_.Now()) > 0;
}

void BasicTcpHandle::CloseAndReport() {
  Close();
  OnClose();
}

bool BasicTcpHandle::TakeBytes(const char* data, std::size_t size) {
  OnPacket(std::string(data, size));
  // A false result stops OnReadable once OnPacket has closed the handle or changed its state.
  return state_ == kConnected;
}

void BasicTcpHandle::OnReadable() {
  if (!socket_.IsOpen()) return;
  if (state_ == kListening) {
    // Accepts until nothing is waiting. OnAccept may close the listener, and that ends the loop.
    for (;;) {
      Address peer;
      pn::Socket accepted = socket_.Accept(&peer);
      if (!accepted.IsOpen()) break;
      OnAccept(std::move(accepted), peer);
      if (!socket_.IsOpen() || state_ != kListening) break;
    }
    return;
  }
  if (state_ != kConnected) return;
  const std::uint32_t now = poller_.Now();
  // A handle reads at most ReadPerTurn bytes in a turn, and never more than its quota allows.
  std::uint64_t allowance = std::min<std::uint64_t>(ReadAllowance(now), ReadPerTurn());
  char buffer[kTcpReadSize];
  while (allowance > 0 && socket_.IsOpen() && state_ == kConnected) {
    // ReadWanted can keep a read within what the decoder still needs. A zero is raised to 1 so
    // every pass reads something.
    std::size_t want = std::min<std::uint64_t>({sizeof buffer, allowance, ReadWanted()});
    if (want == 0) want = 1;
    std::int64_t n = socket_.Recv(buffer, want);
    if (n < 0 && pn::LastError() == pn::kWSAEWOULDBLOCK) return;
    // A return of 0 (the peer closed) or any error other than would-block closes the handle and
    // reports it through OnClose.
    if (n <= 0) {
      CloseAndReport();
      return;
    }
    ConsumeRead(static_cast<std::uint64_t>(n), now);
    allowance -= static_cast<std::uint64_t>(n);
    if (!TakeBytes(buffer, static_cast<std::size_t>(n))) return;
  }
}

void BasicTcpHandle::OnWritable() {
  KESTRA_INVARIANT_CHECK;
  if (!socket_.IsOpen()) return;
  const std::uint32_t now = poller_.Now();
  if (state_ == kConnecting) {
    // No pending error after writability means the connect succeeded, so its deadline is dropped.
    if (socket_.PendingError() == 0) {
      state_ = kConnected;
      has_deadline_ = false;
      OnConnect(true);
    } else {
      Close();
      OnConnect(false);
    }
    return;
  }
  if (state_ != kConnected) return;
  // Each writable turn moves the send deadline timeout_ms_ ahead.
  RenewDeadline(now);
  for (;;) {
    // Messages written in full (here or by Send) are reported first.
    while (!queue_.empty() && queue_.front().sent == queue_.front().bytes.size()) {
      std::uint32_t tag = queue_.front().tag;
      queued_bytes_ -= queue_.front().size;
      // The written buffer goes back to the poller's pool for reuse.
      poller_.buffers().Give(std::move(queue_.front().bytes));
      queue_.pop_front();
      NoteReported();
      // An empty queue has nothing left to time out.
      if (queue_.empty()) has_deadline_ = false;
      OnSendResult(true, tag);
      // OnSendResult may close the handle, and reporting then stops.
      if (!socket_.IsOpen() || state_ != kConnected) return;
    }
    if (queue_.empty()) return;
    // kDone means every queued message is fully written, so the next pass reports them all and
    // returns on the empty queue.
    WriteEnd end = WriteQueued(now);
    if (end == WriteEnd::kFailed) {
      OnError();
      return;
    }
    // Blocked or out of quota with nothing finished: the next turn goes on.
    if (end == WriteEnd::kBlocked && queue_.front().sent != queue_.front().bytes.size()) return;
  }
}

BasicTcpHandle::WriteEnd BasicTcpHandle::WriteQueued(std::uint32_t now) {
  // Writes the messages front to back until the quota or the socket stops it. kBlocked covers both
  // would-block and a quota that has run out.
  if (!socket_.IsOpen() || state_ != kConnected) return WriteEnd::kBlocked;
  std::uint64_t allowance = WriteAllowance(now);
  for (Queued& q : queue_) {
    while (q.sent < q.bytes.size()) {
      if (allowance == 0) return WriteEnd::kBlocked;
      // For example, with 3000 bytes of a message left and 1200 allowed, 1200 bytes are offered
      // and the rest waits.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(q.bytes.size() - q.sent, allowance));
      std::int64_t n = socket_.Send(q.bytes.data() + q.sent, want);
      if (n < 0 && pn::LastError() == pn::kWSAEWOULDBLOCK) return WriteEnd::kBlocked;
      if (n <= 0) return WriteEnd::kFailed;
      ConsumeWrite(static_cast<std::uint64_t>(n), now);
      allowance -= static_cast<std::uint64_t>(n);
      q.sent += static_cast<std::size_t>(n);
    }
  }
  return WriteEnd::kDone;
}

void BasicTcpHandle::OnException() {
  if (!socket_.IsOpen()) return;
  // A failed connect is reported through OnConnect and a broken connection through OnClose. On a
  // listener the exception goes to OnError.
  if (state_ == kConnecting) {
    Close();
    OnConnect(false);
  } else if (state_ == kConnected) {
    CloseAndReport();
  } else {
    OnError();
  }
}

void BasicTcpHandle::OnTimer(std::uint32_t now) {
  // A pending reset is reported once, as a failed connect, on the next timer call.
  if (reset_) {
    reset_ = false;
    OnConnect(false);
    return;
  }
  if (state_ == kConnecting && PastDeadline(now)) {
    has_deadline_ = false;
    Close();
    OnConnect(false);
  } else if (state_ == kConnected && PastDeadline(now) && !queue_.empty()) {
    has_deadline_ = false;
    OnSendResult(false, queue_.front().tag);
  }
}

// ---------------------------------------------------------- TCP packets

BasicTcpPacketHandle::BasicTcpPacketHandle(NetPoller& poller)
    : BasicTcpHandle(poller), decoder_(kDefaultFrameLimit) {
  // Decoded frames take their buffers from the poller's pool.
  decoder_.set_pool(&poller.buffers());
}

std::size_t BasicTcpPacketHandle::ReadWanted() const { return std::max<std::size_t>(decoder_.Wanted(), 1); }

bool BasicTcpPacketHandle::TakeBytes(const char* data, std::size_t size) {
  // The decoder's limit follows the queue limit, and kDefaultFrameLimit applies when there is
  // none.
  decoder_.set_limit(queue_limit_ == kNoLimit ? kDefaultFrameLimit : queue_limit_);
  bool alive = true;
  bool ok = decoder_.Feed(data, size, [&](std::string&& message) {
    // Once OnPacket has closed the handle, the rest of the frames decoded from this read are
    // dropped.
    if (!alive) return;
    OnPacket(std::move(message));
    if (state_ != kConnected) alive = false;
  });
  if (!ok) {
    // A decoding failure is reported through OnError, and reading stops.
    OnError();
    return false;
  }
  return alive;
}

// ---------------------------------------------------------------- UDP

bool BasicUdpHandle::Bind(std::uint16_t port, std::uint32_t ip) {
  Close();
  queue_.clear();
  pn::Socket s;
  if (!s.OpenUdp() || !s.SetNonBlocking(true) || !s.Bind(Address{ip, port})) return false;
  socket_ = std::move(s);
  // A bound UDP socket uses kConnected as its open state.
  state_ = kConnected;
  return true;
}

std::optional<std::uint16_t> BasicUdpHandle::LocalPort() const {
  auto a = socket_.LocalAddress();
  if (!a) return std::nullopt;
  return a->port;
}

bool BasicUdpHandle::SendToNow(std::string_view datagram, const Address& to) {
  // Sends at once, outside the queue and without checking the quota, but the bytes are still
  // charged to the write chain. The result is true only when the whole datagram went out.
  if (!socket_.IsOpen()) return false;
  std::int64_t n = socket_.SendTo(datagram.data(), datagram.size(), to);
  if (n > 0) ConsumeWrite(static_cast<std::uint64_t>(n), poller_.Now());
  return n == static_cast<std::int64_t>(datagram.size());
}

bool BasicUdpHandle::SendTo(std::string_view datagram, const Address& to) {
  if (!socket_.IsOpen() || datagram.empty()) return false;
  // The same strict limit as TCP: the queued bytes must stay below queue_limit_.
  if (queue_limit_ != kNoLimit && queued_bytes_ + datagram.size() >= queue_limit_) return false;
  queued_bytes_ += datagram.size();
  queue_.push_back({std::string(datagram), to});
  return true;
}

bool BasicUdpHandle::WantRead() { return socket_.IsOpen() && ReadAllowance(poller_.Now()) > 0; }

bool BasicUdpHandle::WantWrite() {
  return socket_.IsOpen() && !queue_.empty() && WriteAllowance(poller_.Now()) > 0;
}

void BasicUdpHandle::Fail() {
  // Queued datagrams are dropped without being reported.
  queue_.clear();
  queued_bytes_ = 0;
  Close();
  OnError();
}

void BasicUdpHandle::OnReadable() {
  const std::uint32_t now = poller_.Now();
  // One byte more than a datagram may carry tells a too long one apart.
  char buffer[kMaxDatagramBytes + 1];
  // A datagram is read whole whenever any quota is left, so it can go past the remainder, and
  // Consume then just empties it.
  while (socket_.IsOpen() && ReadAllowance(now) > 0) {
    Address from;
    std::int64_t n = socket_.RecvFrom(buffer, sizeof buffer, &from);
    if (n < 0 && pn::LastError() == pn::kWSAEWOULDBLOCK) return;
    // A return of 0, an error other than would-block, or a datagram longer than kMaxDatagramBytes
    // fails the whole handle.
    if (n <= 0 || static_cast<std::size_t>(n) > kMaxDatagramBytes) {
      Fail();
      return;
    }
    ConsumeRead(static_cast<std::uint64_t>(n), now);
    OnRecv(buffer, static_cast<std::size_t>(n), from);
  }
}

void BasicUdpHandle::OnWritable() {
  const std::uint32_t now = poller_.Now();
  while (socket_.IsOpen() && !queue_.empty() && WriteAllowance(now) > 0) {
    Datagram d = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= d.bytes.size();
    std::int64_t n = socket_.SendTo(d.bytes.data(), d.bytes.size(), d.to);
    // On would-block the datagram goes back to the front, with its bytes counted again, to be sent
    // unchanged on a later turn.
    if (n < 0 && pn::LastError() == pn::kWSAEWOULDBLOCK) {
      queued_bytes_ += d.bytes.size();
      queue_.push_front(std::move(d));
      return;
    }
    if (n > 0) ConsumeWrite(static_cast<std::uint64_t>(n), now);
    // A short send is reported as a failure, and the datagram is not sent again.
    OnSendToResult(n == static_cast<std::int64_t>(d.bytes.size()));
  }
}

void BasicUdpHandle::OnException() {
  if (socket_.IsOpen()) OnError();
}

// ---------------------------------------------------------------- poller

NetPoller::NetPoller(TickSource tick) : tick_(std::move(tick)) {
  // With no tick source given, the platform tick count is used.
  if (!tick_) tick_ = [] { return platform::clock::TickCount(); };
}

NetPoller::~NetPoller() = default;

bool NetPoller::Register(BasicNetHandle* handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (handle == nullptr) return false;
  for (BasicNetHandle* h : handles_) {
    if (h == handle) return false;
    // A second handle on a socket that is already registered is refused.
    if (handle->HasSocket() && h->HasSocket() && h->handle() == handle->handle()) return false;
  }
  handles_.push_back(handle);
  // Every handle shares receive_ and send_, so these two limiters bound the total over all
  // handles.
  handle->AddReadLimiter(&receive_);
  handle->AddWriteLimiter(&send_);
  // Each change to the list bumps generation_, which Poll uses to notice handles removed during a
  // turn.
  ++generation_;
  return true;
}

void NetPoller::Unregister(BasicNetHandle* handle) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = std::find(handles_.begin(), handles_.end(), handle);
  if (it == handles_.end()) return;
  handles_.erase(it);
  ++generation_;
}

bool NetPoller::IsRegistered(BasicNetHandle* handle) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return std::find(handles_.begin(), handles_.end(), handle) != handles_.end();
}

void NetPoller::Poll() {
  // The recursive mutex lets callbacks register or unregister handles while the turn holds the
  // lock.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::uint32_t now = Now();
  // The turn works on a copy, since callbacks may change handles_.
  std::vector<BasicNetHandle*> turn = handles_;
  const std::uint64_t turn_generation = generation_;
  std::vector<pn::PollEntry> entries;
  std::vector<int> entry_of(turn.size(), -1);
  entries.reserve(std::min(turn.size(), kMaxSelectSockets));
  // At most kMaxSelectSockets per set; the start moves each turn, so the
  // handles left out of one turn are served in the next ones.
  std::size_t reads = 0, writes = 0, errors = 0;
  const std::size_t n = turn.size();
  // For example, with 5 handles and rotate_ at 7, this turn starts at index 2 and the next at 3.
  const std::size_t first = n == 0 ? 0 : rotate_ % n;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = (first + k) % n;
    BasicNetHandle* h = turn[i];
    if (!h->HasSocket()) continue;
    pn::PollEntry e{h->handle(), 0, 0};
    if (reads < kMaxSelectSockets && h->WantRead()) {
      e.want |= pn::kReadable;
      ++reads;
    }
    if (writes < kMaxSelectSockets && h->WantWrite()) {
      e.want |= pn::kWritable;
      ++writes;
    }
    bool error_set = errors < kMaxSelectSockets && h->WantError();
    if (error_set) ++errors;
    if (e.want == 0 && !error_set) continue;
    entry_of[i] = static_cast<int>(entries.size());
    entries.push_back(e);
  }
  if (n > 0) rotate_ = (first + 1) % n;
  // A zero timeout only samples readiness and does not wait.
  if (!entries.empty()) pn::Poll(std::span<pn::PollEntry>(entries), 0);

  const std::uint64_t moved_before = moved_;
  const std::uint64_t reported_before = reported_;
  std::uint64_t seen = turn_generation;
  for (std::size_t i = 0; i < turn.size(); ++i) {
    BasicNetHandle* h = turn[i];
    if (seen != generation_) {
      // The list changed: the handle may be gone.
      if (std::find(handles_.begin(), handles_.end(), h) == handles_.end()) continue;
      seen = generation_;
    }
    unsigned ready = entry_of[i] >= 0 ? entries[static_cast<std::size_t>(entry_of[i])].ready : 0;
    bool skipped = false;
    if (ready & pn::kReadable) {
      h->OnReadable();
      // Once a callback has changed the list, the handle's remaining callbacks are skipped this
      // turn, because the handle may be gone.
      if (seen != generation_) skipped = true;
    }
    if (!skipped && (ready & pn::kWritable)) {
      h->OnWritable();
      if (seen != generation_) skipped = true;
    }
    if (!skipped && (ready & pn::kHangUp)) {
      h->OnException();
      if (seen != generation_) skipped = true;
    }
    // OnTimer runs on every turn, even without readiness, so deadlines and resets are noticed.
    if (!skipped) h->OnTimer(now);
  }
  // The turn is idle when no bytes moved, no send was reported and the list did not change.
  idle_turn_ = moved_ == moved_before && reported_ == reported_before && generation_ == turn_generation;
}

bool NetPoller::WaitReady(std::uint32_t max_ms) {
  std::vector<pn::PollEntry> entries;
  bool sleep_whole = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The poll is skipped when the last wait ended early yet the turn after it did nothing.
    // Without this, readiness that the handles do not act on would end every wait at once.
    sleep_whole = woke_early_ && idle_turn_;
    woke_early_ = false;
    if (!sleep_whole) {
      entries.reserve(handles_.size());
      for (BasicNetHandle* h : handles_) {
        if (!h->HasSocket()) continue;
        pn::PollEntry e{h->handle(), 0, 0};
        if (h->WantRead()) e.want |= pn::kReadable;
        if (h->WantWrite()) e.want |= pn::kWritable;
        if (e.want != 0) entries.push_back(e);
      }
    }
  }
  if (sleep_whole || entries.empty()) {
    platform::clock::SleepMs(max_ms);
    return false;
  }
  // Unlocked: a handle closed meanwhile at worst ends the wait early or not
  // at all; the turn looks at every handle again under the lock.
  int ready = pn::Poll(std::span<pn::PollEntry>(entries), static_cast<std::int64_t>(max_ms) * 1000);
  // On a poll error the whole interval is slept, so the caller does not turn again at once.
  if (ready < 0) platform::clock::SleepMs(max_ms);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // An early wake is remembered for the next call's idle check.
  woke_early_ = ready > 0;
  return woke_early_;
}

std::size_t NetPoller::ResetConnecting(const std::vector<Address>* only) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::size_t count = 0;
  // Closes the connecting TCP handles, all of them or only those toward the listed addresses, and
  // calls OnSocketReset on each. Returns how many it closed.
  for (BasicNetHandle* h : handles_) {
    auto* tcp = dynamic_cast<BasicTcpHandle*>(h);
    if (tcp == nullptr || tcp->state() != kConnecting) continue;
    if (only != nullptr && std::find(only->begin(), only->end(), tcp->remote()) == only->end()) continue;
    tcp->Close();
    static_cast<BasicNetHandle*>(tcp)->OnSocketReset();
    ++count;
  }
  return count;
}

}  // namespace zelt::basicnet
