#include "bench/patchday/sim/swarm_sim.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cmath>
#include <optional>
#include <queue>
#include <random>
#include <stdexcept>

#include "bench/patchday/sim/sim_store.h"
#include "downloader/framework/log.h"
#include "downloader/net/block_scheduler.h"
#include "downloader/net/http_downloader.h"
#include "downloader/net/net_limits.h"
#include "downloader/p2p/peer_messages.h"
#include "downloader/p2p/peer_pick.h"
#include "downloader/p2p/tracker.h"
#include "downloader/p2p/tracker_messages.h"
#include "downloader/p2p/user_manager.h"

namespace kestra::patchday {

bool SimResult::all_done() const {
  return std::all_of(done_at.begin(), done_at.end(), [](double t) { return t >= 0; });
}

namespace {

std::vector<double> Completions(const std::vector<double>& done_at) {
  std::vector<double> t;
  for (double d : done_at) {
    if (d >= 0) t.push_back(d);
  }
  std::sort(t.begin(), t.end());
  return t;
}

}  // namespace

double SimResult::first() const {
  const auto t = Completions(done_at);
  return t.empty() ? -1 : t.front();
}

double SimResult::last() const {
  const auto t = Completions(done_at);
  return t.empty() || t.size() != done_at.size() ? -1 : t.back();
}

double SimResult::percentile(double fraction) const {
  const auto t = Completions(done_at);
  if (t.empty()) return -1;
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(t.size())));
  return t[std::min(t.size(), std::max<std::size_t>(rank, 1)) - 1];
}

double TMin(const SimConfig& c) {
  const double f = static_cast<double>(c.task_bytes);
  const double n = c.players;
  double t = std::max(f / c.cdn_bytes_per_s, n * f / (c.cdn_bytes_per_s + n * c.upload_bytes_per_s));
  if (c.download_bytes_per_s > 0) t = std::max(t, f / c.download_bytes_per_s);
  return t;
}

namespace {

using zelt::BlockScheduler;
using zelt::HttpBlockRef;
using zelt::SourceId;
namespace pm = zelt::peer_msg;
namespace tm = zelt::tracker_msg;

constexpr double kMs = 1e-3;
constexpr std::uint32_t kNone = 0xffffffffu;
// The core's default percent step between two reports to the tracker.
constexpr std::uint64_t kReportPercentStep = 5;
// On the wire around a peer block: its message head and the link's frame.
constexpr std::uint64_t kBlockMessageOverhead = pm::kReqFilePartSendHead + zelt::kFrameHeaderBytes;

// A slot of a table whose freed slots are reused: a freed one if any, else a
// new default one at the end. The caller resets what it reuses.
template <typename Table>
std::uint32_t TakeSlot(Table& table, std::vector<std::uint32_t>& freed) {
  if (!freed.empty()) {
    const std::uint32_t slot = freed.back();
    freed.pop_back();
    return slot;
  }
  table.emplace_back();
  return static_cast<std::uint32_t>(table.size() - 1);
}

// A table that grows a chunk at a time: entries never move, and it holds at
// most one chunk more than it needs where a vector's doubling can hold twice
// (at a million players the links alone take gigabytes).
// Chunks hold a power of two of entries.
template <typename T>
class ChunkedTable {
 public:
  // Chunks of at least `chunk` entries.
  explicit ChunkedTable(std::size_t chunk = 4096)
      : shift_(static_cast<unsigned>(std::bit_width(std::bit_ceil(std::max<std::size_t>(chunk, 1))) - 1)),
        mask_((std::size_t{1} << shift_) - 1) {}
  T& operator[](std::size_t i) { return chunks_[i >> shift_][i & mask_]; }
  const T& operator[](std::size_t i) const { return chunks_[i >> shift_][i & mask_]; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // One more entry, value-initialised when its chunk is new.
  void emplace_back() { grow(size_ + 1); }
  void push_back(const T& v) {
    grow(size_ + 1);
    (*this)[size_ - 1] = v;
  }
  void pop_back() { --size_; }
  void grow(std::size_t size) {
    while (chunks_.size() << shift_ < size) chunks_.push_back(std::make_unique<T[]>(mask_ + 1));
    size_ = std::max(size_, size);
  }

 private:
  unsigned shift_;
  std::size_t mask_;
  std::size_t size_ = 0;
  std::vector<std::unique_ptr<T[]>> chunks_;
};

enum class Ev : std::uint8_t {
  kJoin,
  kTick,            // a player's connects and requests
  kHttpStart,       // an HTTP request's first bytes arrive
  kHttpWake,        // idle HTTP threads look again
  kCdnNext,         // the next CDN block completes
  kPeersAnswer,     // the tracker's peer list arrives
  kConnectResult,   // a connect succeeded or failed
  kHolepunch,       // the tracker relays a hole punch request
  kLinkUp,          // handshake and bitmaps done
  kRequestArrive,   // a block request reaches its server
  kUploadDone,      // a player's upstream is free again
  kDeliver,         // a block reaches its asker
  kBroadcast,       // a player's completion notice reaches its links
  kLinkTimer,       // a link's request time-outs are looked at
  kLinkLoss,        // a link is lost
  kLeave,           // a complete player leaves
  kSecond,          // once per simulated second
};

// 32 bytes: the kind rides in the low byte under the sequence number, which
// orders ties alone (it is unique).
struct Event {
  double t;
  std::uint64_t seq_kind;
  std::uint32_t a = 0, b = 0, c = 0, d = 0;
  Ev kind() const { return static_cast<Ev>(seq_kind & 0xff); }
  bool Before(const Event& o) const { return t != o.t ? t < o.t : seq_kind < o.seq_kind; }
};

// The events in time order, ties in the order they were made. A calendar:
// time is cut into slots of kSlotSeconds; the next kSlots slots are
// unsorted lists, the current one a small heap, and events further ahead
// wait in a heap of their own until their slot comes. At scale millions of
// events wait at once, nearly all within a second or two: a pop sifts the
// current slot's few thousand events (in the cache) instead of a heap of
// millions, each level of which is a cache miss.
class EventQueue {
 public:
  bool empty() const { return size_ == 0; }
  const Event& top() {
    Settle();
    return current_.front();
  }
  void push(const Event& e) {
    ++size_;
    const std::int64_t slot = SlotOf(e.t);
    if (slot <= slot_) {
      current_.push_back(e);
      std::push_heap(current_.begin(), current_.end(), After);
    } else if (slot < slot_ + static_cast<std::int64_t>(kSlots)) {
      ring_[static_cast<std::size_t>(slot) & (kSlots - 1)].push_back(e);
      ++in_ring_;
    } else {
      far_.push_back(e);
      std::push_heap(far_.begin(), far_.end(), After);
    }
  }
  void pop() {
    Settle();
    std::pop_heap(current_.begin(), current_.end(), After);
    current_.pop_back();
    --size_;
  }

 private:
  static constexpr double kSlotSeconds = 1e-3;
  static constexpr std::size_t kSlots = std::size_t{1} << 14;  // 16 s ahead
  // The heap order of std::push_heap (a max-heap) made a min-heap.
  static bool After(const Event& a, const Event& b) { return b.Before(a); }
  static std::int64_t SlotOf(double t) { return static_cast<std::int64_t>(std::floor(t / kSlotSeconds)); }
  // Makes the first slot that holds an event the current one.
  void Settle() {
    while (current_.empty()) {
      if (in_ring_ == 0) {
        // Nothing near: straight on to the next far event's slot.
        slot_ = std::max(slot_ + 1, SlotOf(far_.front().t));
      } else {
        ++slot_;
      }
      std::vector<Event>& next = ring_[static_cast<std::size_t>(slot_) & (kSlots - 1)];
      in_ring_ -= next.size();
      // The slot's list becomes the heap, and its place starts empty: a
      // slot keeps no storage while it waits, so the calendar holds about
      // the events waiting, not every slot's busiest moment.
      current_ = std::move(next);
      next = std::vector<Event>();
      while (!far_.empty() && SlotOf(far_.front().t) <= slot_) {
        current_.push_back(far_.front());
        std::pop_heap(far_.begin(), far_.end(), After);
        far_.pop_back();
      }
      std::make_heap(current_.begin(), current_.end(), After);
    }
  }

  std::vector<std::vector<Event>> ring_ = std::vector<std::vector<Event>>(kSlots);
  std::vector<Event> current_, far_;
  std::int64_t slot_ = 0;
  std::size_t in_ring_ = 0, size_ = 0;
};

// A link's block requests, in flight or waiting at its server: at most the
// core's window, so they are held inline (no allocation per link).
class RequestList {
 public:
  static constexpr std::size_t kCapacity = zelt::kMaxRequestsInFlight;
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const std::uint32_t* begin() const { return items_.data(); }
  const std::uint32_t* end() const { return items_.data() + size_; }
  std::uint32_t front() const { return items_[0]; }
  void push_back(std::uint32_t index) {
    if (size_ == kCapacity) throw std::logic_error("more requests on a link than its window");
    items_[size_++] = index;
  }
  // Drops the first count.
  void erase_front(std::size_t count) {
    std::copy(items_.begin() + static_cast<std::ptrdiff_t>(count), items_.begin() + size_, items_.begin());
    size_ = static_cast<std::uint8_t>(size_ - count);
  }

 private:
  std::uint8_t size_ = 0;  // first: a look at the size reads the line the owner's hot fields are on
  std::array<std::uint32_t, kCapacity> items_{};
};

struct HttpThread {
  SourceId flight = 0;
  std::vector<HttpBlockRef> run;
  std::uint32_t next = 0;     // the run's block being fetched
  std::uint32_t flow = kNone; // the CDN flow of that block
  std::uint32_t epoch = 0;    // stale start events are ignored
  bool idle = false;
  std::uint64_t looked_gen = 0;
};

// One side of a link. The blocks it knows the other end has are a bitset
// in Swarm::link_bits_; it wants those its player lacks.
struct LinkEnd {
  // First what a look over a player's links reads (one cache line, or
  // two): a look at a link that says no goes no further.
  std::uint32_t player = 0;
  // What a pick for this link reads besides the scheduler's own state: the
  // announcements counted here, Free blocks and releases counted by the
  // player, and the request budget (it follows the other links' peers). A
  // pick that found nothing finds nothing again until one moves. (The
  // counters that only grow are compared by their low 32 bits.)
  std::uint32_t announced = 0;
  SourceId source = 0;
  std::uint64_t requested_bytes = 0;  // of the requests below
  struct {
    bool failed = false;
    std::uint8_t requests = 0, budget = 0;
    std::uint32_t announced = 0, free_count = 0, freed = 0, released = 0;
  } last_pick;
  RequestList requests;  // asked of the other end, oldest first
  double request_tick = 0;
  RequestList waiting;  // the other end's requests waiting here
  bool timer = false;
  bool queued_for_upload = false;
};

struct Link {
  std::uint32_t epoch = 0;
  bool up = false;
  bool in_use = false;
  bool carried = false;  // a block went over it
  LinkEnd end[2];
};

struct UploadTurn {
  std::uint32_t link, epoch, side;
};

// Held in place for the whole run (the scheduler keeps a reference to the
// store), so both live inside the player, not behind pointers.
struct Player {
  std::optional<SimStore> store;
  std::optional<BlockScheduler> sched;
  bool nat = false;
  bool present = false;
  bool complete = false;
  double leave_after = 0;
  std::vector<std::uint32_t> links;
  std::vector<std::uint32_t> queue_new, queue_punch, queue_proven;
  bool connecting = false;
  bool asking = false;
  double last_ask = -1e18;
  double tick_at = -1;
  std::vector<HttpThread> http;
  std::uint32_t idle_http = 0;  // of those, the idle ones
  std::uint64_t gen = 1;  // changes whenever what the scheduler reads changes
  // The gen of the last look over the links that asked the scheduler
  // nothing (every link said no on its own); and whether this look asked.
  std::uint64_t quiet_gen = 0;
  bool picked = false;
  std::uint64_t released = 0;  // blocks given back by a holder
  double http_wake_at = -1;
  double http_looked_at = 0;
  bool uploading = false;
  std::uint32_t asked = 0;     // requests in flight over all its links
  bool ask_again = false;      // a link's ask was turned down by chance
  // The places in `links` of the links the draw turned down in the last
  // look over them, and that look's gen (0: something moved during it).
  std::vector<std::uint32_t> retry;
  std::uint64_t retry_gen = 0;
  std::vector<UploadTurn> upload_turns;  // round robin over links with waiting requests
  std::size_t upload_next = 0;
  double down_free = 0;
  std::uint32_t http_begin = 0;
};

// The CDN's egress shared equally by its sending connections. Every flow
// has received the same bytes since it started: v counts them, and a flow
// ends when v reaches its finish mark.
class Cdn {
 public:
  explicit Cdn(double rate) : rate_(rate) {}

  std::uint32_t Start(double now, std::uint32_t player, std::uint32_t thread, std::uint32_t bytes) {
    Advance(now);
    const std::uint32_t id = TakeSlot(flows_, free_);
    Flow& f = flows_[id];
    f.player = player;
    f.thread = thread;
    f.start_v = v_;
    f.finish_v = v_ + bytes;
    f.live = true;
    ++f.gen;
    heap_.push({f.finish_v, id, f.gen});
    ++active_;
    peak_ = std::max(peak_, active_);
    return id;
  }

  // Ends a flow before its end; the bytes it received.
  std::uint64_t Stop(double now, std::uint32_t id) {
    Advance(now);
    Flow& f = flows_[id];
    if (!f.live) return 0;
    f.live = false;
    --active_;
    free_.push_back(id);
    return static_cast<std::uint64_t>(std::max(0.0, v_ - f.start_v));
  }

  double NextFinish() {
    Drop();
    if (heap_.empty() || active_ == 0) return std::numeric_limits<double>::infinity();
    return at_ + (heap_.top().finish_v - v_) * active_ / rate_;
  }

  // The flows that have ended by now (player, thread), in the order of
  // their finish marks.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> Finished(double now) {
    Advance(now);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (Drop(); !heap_.empty() && heap_.top().finish_v <= v_ * (1 + 1e-12) + 1e-6; Drop()) {
      const std::uint32_t id = heap_.top().id;
      heap_.pop();
      Flow& f = flows_[id];
      f.live = false;
      --active_;
      free_.push_back(id);
      out.emplace_back(f.player, f.thread);
    }
    return out;
  }

  std::uint32_t peak() const { return peak_; }

 private:
  struct Flow {
    std::uint32_t player = 0, thread = 0, gen = 0;
    double start_v = 0, finish_v = 0;
    bool live = false;
  };
  struct Mark {
    double finish_v;
    std::uint32_t id, gen;
    bool operator>(const Mark& o) const { return finish_v != o.finish_v ? finish_v > o.finish_v : id > o.id; }
  };
  void Advance(double now) {
    if (active_ > 0) v_ += (now - at_) * rate_ / active_;
    at_ = now;
  }
  // Marks of flows stopped early leave the top.
  void Drop() {
    while (!heap_.empty()) {
      const Mark& m = heap_.top();
      const Flow& f = flows_[m.id];
      if (f.live && f.gen == m.gen) return;
      heap_.pop();
    }
  }
  double rate_;
  double v_ = 0, at_ = 0;
  std::uint32_t active_ = 0, peak_ = 0;
  std::vector<Flow> flows_;
  std::vector<std::uint32_t> free_;
  std::priority_queue<Mark, std::vector<Mark>, std::greater<>> heap_;
};

class Swarm {
 public:
  Swarm(const SimConfig& c, const std::function<void(double, std::uint32_t)>& each_second)
      : c_(c), each_second_(each_second), random_(c.seed), tracker_random_(static_cast<std::uint32_t>(c.seed * 7 + 3)),
        cdn_(c.cdn_bytes_per_s) {
    if (c.players == 0 || c.block_bytes == 0 || c.task_bytes == 0 || c.cdn_bytes_per_s <= 0 ||
        c.upload_bytes_per_s <= 0 || c.task_bytes > 0xffffffffull) {
      throw std::invalid_argument("a swarm needs players, a task of at most 4 GiB, blocks and rates");
    }
    blocks_ = static_cast<std::uint32_t>((c.task_bytes + c.block_bytes - 1) / c.block_bytes);
    words_ = (blocks_ + 63) / 64;
    link_stride_ = std::bit_ceil(2 * std::size_t{words_});
    link_bits_ = ChunkedTable<std::uint64_t>(std::size_t{4096} * link_stride_);
    player_done_.assign(std::size_t{c.players} * words_, 0);
    link_limit_ = std::max<std::uint32_t>(c.link_limit, 1);
    players_ = std::vector<Player>(c.players);
    result_.done_at.assign(c.players, -1);
    result_.peer_bytes_to.assign(c.players, 0);
    std::uniform_real_distribution<double> spread(0, std::max(c.arrival_spread_s, 0.0));
    std::bernoulli_distribution nat(std::clamp(c.nat_share, 0.0, 1.0));
    std::bernoulli_distribution at_once(std::clamp(c.leave_at_once_share, 0.0, 1.0));
    for (std::uint32_t i = 0; i < c.players; ++i) {
      Player& p = players_[i];
      const double join = i < c.join_at.size() ? c.join_at[i] : (c.arrival_spread_s > 0 ? spread(random_) : 0.0);
      p.nat = i < c.nat.size() ? static_cast<bool>(c.nat[i]) : nat(random_);
      p.leave_after = i < c.leave_after.size() ? c.leave_after[i] : (at_once(random_) ? 0.0 : c.share_countdown_s);
      // A fresh core draws its file's HTTP begin block.
      p.http_begin = i < c.http_begin.size() ? c.http_begin[i] : static_cast<std::uint32_t>(random_() % blocks_);
      Push(join, Ev::kJoin, i);
    }
    Push(1.0, Ev::kSecond);
  }

  SimResult Run() {
    while (!events_.empty() && done_count_ < c_.players) {
      const Event e = events_.top();
      events_.pop();
      if (e.t > c_.deadline_s) break;
      now_ = e.t;
      ++result_.events;
      Handle(e);
    }
    result_.end_s = now_;
    result_.cdn_peak_connections = cdn_.peak();
    for (std::uint32_t n : tracker_per_second_) result_.tracker_peak_per_s = std::max<double>(result_.tracker_peak_per_s, n);
    return std::move(result_);
  }

 private:
  void Push(double t, Ev kind, std::uint32_t a = 0, std::uint32_t b = 0, std::uint32_t c = 0, std::uint32_t d = 0) {
    events_.push(Event{t, (seq_++ << 8) | static_cast<std::uint64_t>(kind), a, b, c, d});
  }

  void Handle(const Event& e) {
    switch (e.kind()) {
      case Ev::kJoin: return Join(e.a);
      case Ev::kTick: return Tick(e.a, e.t);
      case Ev::kHttpStart: return HttpStart(e.a, e.b, e.c);
      case Ev::kHttpWake: return HttpWake(e.a, e.t);
      case Ev::kCdnNext: return CdnNext(e.a);
      case Ev::kPeersAnswer: return PeersAnswer(e.a);
      case Ev::kConnectResult: return ConnectResult(e.a, e.b, e.c != 0, e.d != 0);
      case Ev::kHolepunch: return Holepunch(e.a, e.b);
      case Ev::kLinkUp: return LinkUp(e.a, e.b);
      case Ev::kRequestArrive: return RequestArrive(e.a, e.b, e.c, e.d);
      case Ev::kUploadDone: return UploadDone(e.a);
      case Ev::kDeliver: return Deliver(e.a, e.b, e.c, e.d);
      case Ev::kBroadcast: return Broadcast(e.a, e.b);
      case Ev::kLinkTimer: return LinkTimer(e.a, e.b, e.c);
      case Ev::kLinkLoss: return LinkLoss(e.a, e.b);
      case Ev::kLeave: return Leave(e.a);
      case Ev::kSecond: return Second();
    }
  }

  // ---------------------------------------------------------------- tracker

  void CountTracker(std::uint32_t datagrams) {
    result_.tracker_datagrams += datagrams;
    const auto second = static_cast<std::size_t>(now_);
    if (tracker_per_second_.size() <= second) tracker_per_second_.resize(second + 1, 0);
    tracker_per_second_[second] += datagrams;
  }

  void Second() {
    // Heartbeats: each present player one every interval.
    heartbeat_carry_ += present_ * 1000.0 / zelt::kHeartbeatIntervalMs;
    const auto beats = static_cast<std::uint32_t>(heartbeat_carry_);
    heartbeat_carry_ -= beats;
    CountTracker(beats);
    if (c_.trace) Trace();
    if (each_second_) each_second_(now_, present_);
    Push(now_ + 1.0, Ev::kSecond);
  }

  // One line on standard error: where the swarm's uploads and the CDN's
  // connections are at this second.
  void Trace() const {
    std::uint64_t uploading = 0, incomplete = 0, done_blocks = 0, cdn_flows = 0;
    for (const Player& p : players_) {
      if (!p.present) continue;
      uploading += p.uploading;
      if (p.complete) continue;
      ++incomplete;
      done_blocks += p.store->done();
      for (const HttpThread& h : p.http) cdn_flows += h.flow != kNone;
    }
    std::uint64_t links_up = 0, requests = 0, waiting = 0, wanting = 0, wanting_idle = 0;
    for (std::size_t k = 0; k < links_.size(); ++k) {
      const Link& l = links_[k];
      if (!l.in_use || !l.up) continue;
      ++links_up;
      for (int side = 0; side < 2; ++side) {
        const LinkEnd& e = l.end[side];
        const bool wants = !players_[e.player].complete && Wants(static_cast<std::uint32_t>(k), side);
        requests += e.requests.size();
        waiting += e.waiting.size();
        wanting += wants;
        wanting_idle += wants && e.requests.empty();
      }
    }
    std::fprintf(stderr,
                 "TRACE t=%.0f present=%u incomplete=%llu blocks_done_avg=%.1f uploading=%llu cdn_flows=%llu "
                 "links_up=%llu requests=%llu waiting=%llu ends_wanting=%llu of_them_idle=%llu\n",
                 now_, present_, static_cast<unsigned long long>(incomplete),
                 incomplete == 0 ? 0.0 : static_cast<double>(done_blocks) / static_cast<double>(incomplete),
                 static_cast<unsigned long long>(uploading), static_cast<unsigned long long>(cdn_flows),
                 static_cast<unsigned long long>(links_up), static_cast<unsigned long long>(requests),
                 static_cast<unsigned long long>(waiting), static_cast<unsigned long long>(wanting),
                 static_cast<unsigned long long>(wanting_idle));
  }

  // ---------------------------------------------------------------- players

  void Join(std::uint32_t id) {
    Player& p = players_[id];
    p.store.emplace(blocks_, c_.task_bytes, c_.block_bytes, p.http_begin);
    p.sched.emplace(*p.store, static_cast<std::uint32_t>(c_.seed * 1000003u + id));
    p.present = true;
    ++present_;
    p.http.resize(c_.http_threads);
    // Login, and the percent report that follows its answer; the member is
    // known from then on.
    CountTracker(2);
    others_.Add(static_cast<std::int32_t>(id));
    for (std::uint32_t k = 0; k < c_.http_threads; ++k) HttpTurn(id, k);
    RequestTick(id, now_ + 2 * c_.tracker_latency_s);
  }

  static void SetIdle(Player& p, HttpThread& h, bool idle) {
    if (h.idle != idle) p.idle_http += idle ? 1 : -1;
    h.idle = idle;
  }

  // Something the scheduler reads changed: idle HTTP threads may find work.
  void Touch(std::uint32_t id) {
    Player& p = players_[id];
    ++p.gen;
    if (p.http_wake_at < 0 && p.idle_http > 0) {
      p.http_wake_at = std::max(now_, p.http_looked_at + c_.http_idle_ms * kMs);
      Push(p.http_wake_at, Ev::kHttpWake, id);
    }
  }

  void BlockDone(std::uint32_t id, std::uint32_t index) {
    Player& p = players_[id];
    if (!p.store->MarkDone(index)) return;
    Touch(id);
    const std::uint32_t word = index / 64;
    const std::uint64_t bit = std::uint64_t{1} << (index % 64);
    // What its links want follows from this (see Wants): none is touched.
    player_done_[std::size_t{id} * words_ + word] |= bit;
    Push(now_ + c_.peer_latency_s, Ev::kBroadcast, id, index);
    // A percent report at every step of the core's default interval.
    const std::uint64_t done = p.store->done();
    if (done * 100 / blocks_ / kReportPercentStep != (done - 1) * 100 / blocks_ / kReportPercentStep) CountTracker(1);
    if (!p.store->IsComplete()) return;
    p.complete = true;
    result_.done_at[id] = now_;
    ++done_count_;
    // The download statistics.
    CountTracker(1);
    others_.Remove(static_cast<std::int32_t>(id));
    complete_.Add(static_cast<std::int32_t>(id));
    for (std::uint32_t k = 0; k < p.http.size(); ++k) EndRun(id, k);
    // Nothing more is wanted; the links stay and serve.
    if (std::isfinite(p.leave_after)) Push(now_ + std::max(0.0, p.leave_after), Ev::kLeave, id);
  }

  void Leave(std::uint32_t id) {
    Player& p = players_[id];
    if (!p.present) return;
    const std::vector<std::uint32_t> links = p.links;
    for (std::uint32_t l : links) DropLink(l, false);
    p.present = false;
    --present_;
    complete_.Remove(static_cast<std::int32_t>(id));
    others_.Remove(static_cast<std::int32_t>(id));
    CountTracker(1);  // logout
    // What a departed player kept goes with it.
    p.sched.reset();
    p.store.reset();
    p.http = {};
    p.idle_http = 0;
    p.links = {};
    p.queue_new = {};
    p.queue_punch = {};
    p.queue_proven = {};
    p.upload_turns = {};
    p.retry = {};
  }

  // ---------------------------------------------------------------- HTTP

  void HttpTurn(std::uint32_t id, std::uint32_t k) {
    Player& p = players_[id];
    HttpThread& h = p.http[k];
    if (!p.present || p.complete) return;
    SetIdle(p, h, false);
    h.flight = p.sched->NewSource();
    BlockScheduler::Run run = p.sched->PickHttpRun(h.flight, 0, true, zelt::kMaxBlocksPerRequest);
    if (run.blocks.empty()) {
      h.flight = 0;
      SetIdle(p, h, true);
      h.looked_gen = p.gen;
      p.http_looked_at = now_;
      if (p.http_wake_at < 0) {
        p.http_wake_at = now_ + c_.http_idle_ms * kMs;
        Push(p.http_wake_at, Ev::kHttpWake, id);
      }
      return;
    }
    Touch(id);
    h.run = std::move(run.blocks);
    h.next = 0;
    ++h.epoch;
    Push(now_ + 2 * c_.cdn_latency_s, Ev::kHttpStart, id, k, h.epoch);
  }

  void HttpWake(std::uint32_t id, double at) {
    Player& p = players_[id];
    if (p.http_wake_at != at) return;
    p.http_wake_at = -1;
    if (!p.present || p.complete) return;
    for (std::uint32_t k = 0; k < p.http.size(); ++k) {
      HttpThread& h = p.http[k];
      // Unchanged since its last look: it would find nothing again.
      if (h.idle && h.looked_gen != p.gen) HttpTurn(id, k);
    }
  }

  void HttpStart(std::uint32_t id, std::uint32_t k, std::uint32_t epoch) {
    Player& p = players_[id];
    if (!p.present || p.complete || p.http[k].epoch != epoch) return;
    StartBlock(id, k);
  }

  bool RestDone(const Player& p, const HttpThread& h) const {
    for (std::size_t i = h.next; i < h.run.size(); ++i) {
      if (!p.store->BlockDone(0, h.run[i].index)) return false;
    }
    return true;
  }

  // The run's bytes enter its next block: the run must still hold it.
  void StartBlock(std::uint32_t id, std::uint32_t k) {
    Player& p = players_[id];
    HttpThread& h = p.http[k];
    const HttpBlockRef& b = h.run[h.next];
    if (RestDone(p, h) || !p.sched->HttpRunReaches(h.flight, 0, b.index)) {
      EndRun(id, k);
      HttpTurn(id, k);
      return;
    }
    if (c_.cdn_max_bytes != 0) {
      if (cdn_admitted_ + b.length > c_.cdn_max_bytes) return;  // never served: the request hangs
      cdn_admitted_ += b.length;
    }
    h.flow = cdn_.Start(now_, id, k, b.length);
    ScheduleCdn();
  }

  void EndRun(std::uint32_t id, std::uint32_t k) {
    Player& p = players_[id];
    HttpThread& h = p.http[k];
    if (h.flow != kNone) {
      result_.cdn_bytes += cdn_.Stop(now_, h.flow);
      h.flow = kNone;
      ScheduleCdn();
    }
    if (h.flight != 0) {
      p.sched->ReleaseAll(h.flight);
      ++p.released;
      Touch(id);
    }
    h.flight = 0;
    h.run.clear();
    SetIdle(p, h, false);
    ++h.epoch;
  }

  void ScheduleCdn() {
    ++cdn_version_;
    const double t = cdn_.NextFinish();
    if (std::isfinite(t)) Push(std::max(t, now_), Ev::kCdnNext, cdn_version_);
  }

  void CdnNext(std::uint32_t version) {
    if (version != cdn_version_) return;
    const auto finished = cdn_.Finished(now_);
    // Their flow ids may be reused below: none of them is stopped again.
    for (const auto& [id, k] : finished) players_[id].http[k].flow = kNone;
    for (const auto& [id, k] : finished) {
      Player& p = players_[id];
      HttpThread& h = p.http[k];
      const HttpBlockRef b = h.run[h.next];
      result_.cdn_bytes += b.length;
      if (p.store->BlockDone(0, b.index)) result_.cdn_wasted_bytes += b.length;
      BlockDone(id, b.index);
      if (p.complete) continue;
      if (++h.next < h.run.size()) {
        StartBlock(id, k);
      } else {
        EndRun(id, k);
        HttpTurn(id, k);
      }
    }
    ScheduleCdn();
  }

  // ---------------------------------------------------------------- connects

  void RequestTick(std::uint32_t id, double at) {
    Player& p = players_[id];
    if (p.tick_at >= 0 && p.tick_at <= at) return;
    p.tick_at = at;
    Push(at, Ev::kTick, id);
  }

  bool LinkedTo(std::uint32_t id, std::uint32_t other) const {
    for (std::uint32_t l : players_[id].links) {
      const Link& link = links_[l];
      if (link.end[0].player == other || link.end[1].player == other) return true;
    }
    return false;
  }

  void Tick(std::uint32_t id, double at) {
    Player& p = players_[id];
    if (p.tick_at != at) return;
    p.tick_at = -1;
    if (!p.present) return;
    if (p.queue_new.empty() && p.queue_punch.empty() && p.queue_proven.empty()) {
      if (!p.asking) {
        const double next = p.last_ask + zelt::kPeerRequestIntervalMs * kMs;
        if (now_ >= next) {
          p.asking = true;
          p.last_ask = now_;
          CountTracker(1);
          Push(now_ + 2 * c_.tracker_latency_s, Ev::kPeersAnswer, id);
        } else {
          RequestTick(id, next);
        }
      }
    } else if (!p.connecting && p.links.size() < link_limit_) {
      Connect(id);
    }
    if (!p.complete) ScheduleRequests(id);
  }

  void PeersAnswer(std::uint32_t id) {
    Player& p = players_[id];
    if (!p.present) return;
    p.asking = false;
    const zelt::peer_pick::PickGroup groups[] = {complete_.AsGroup(), others_.AsGroup()};
    const zelt::peer_pick::Random random = [this] { return static_cast<std::uint32_t>(tracker_random_()); };
    for (std::int32_t uid : zelt::peer_pick::PickPeerUids(groups, static_cast<std::int32_t>(id), tm::kNewPeersSlots,
                                                          random)) {
      Enqueue(p.queue_new, static_cast<std::uint32_t>(uid));
    }
    RequestTick(id, now_ + c_.tick_ms * kMs);
  }

  static void Enqueue(std::vector<std::uint32_t>& queue, std::uint32_t id) {
    if (queue.size() >= zelt::kMaxQueuedPeerRecords) queue.erase(queue.begin());
    queue.push_back(id);
  }

  void Connect(std::uint32_t id) {
    Player& p = players_[id];
    bool holepunch = false;
    std::vector<std::uint32_t>* queue = &p.queue_punch;
    if (queue->empty()) {
      queue = p.queue_new.empty() ? &p.queue_proven : &p.queue_new;
    } else {
      holepunch = true;
    }
    const std::uint32_t to = queue->front();
    queue->erase(queue->begin());
    if (to == id || LinkedTo(id, to)) {
      RequestTick(id, now_ + c_.tick_ms * kMs);
      return;
    }
    p.connecting = true;
    const double rtt = 2 * c_.peer_latency_s;
    const Player& q = players_[to];
    if (q.present && !q.nat && q.links.size() < link_limit_) {
      const std::uint32_t l = NewLink(id, to);
      Push(now_ + rtt, Ev::kConnectResult, id, to, 1, holepunch);
      // Versions, then bitmaps, one way each after the connect.
      Push(now_ + 2 * rtt + c_.peer_latency_s, Ev::kLinkUp, l, links_[l].epoch);
    } else if (q.present && !q.nat) {
      Push(now_ + rtt, Ev::kConnectResult, id, to, 0, holepunch);  // refused: full
    } else {
      // Behind NAT or gone: nothing answers until the connect times out.
      Push(now_ + zelt::kPeerLinkTimeoutMs * kMs, Ev::kConnectResult, id, to, 0, holepunch);
    }
  }

  void ConnectResult(std::uint32_t id, std::uint32_t to, bool ok, bool holepunch) {
    Player& p = players_[id];
    if (!p.present) return;
    p.connecting = false;
    if (!ok && !holepunch) {
      // The tracker asks the other side to connect to us.
      ++result_.holepunches;
      CountTracker(1);
      Push(now_ + 2 * c_.tracker_latency_s, Ev::kHolepunch, to, id);
    }
    RequestTick(id, now_ + c_.tick_ms * kMs);
  }

  void Holepunch(std::uint32_t id, std::uint32_t from) {
    Player& p = players_[id];
    if (!p.present) return;
    Enqueue(p.queue_punch, from);
    RequestTick(id, now_ + c_.tick_ms * kMs);
  }

  // ---------------------------------------------------------------- links

  std::uint32_t NewLink(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t l = TakeSlot(links_, free_links_);
    link_bits_.grow(links_.size() * link_stride_);
    Link& link = links_[l];
    const std::uint32_t epoch = link.epoch;
    link = Link{};
    link.epoch = epoch;
    link.in_use = true;
    link.end[0].player = a;
    link.end[1].player = b;
    players_[a].links.push_back(l);
    players_[b].links.push_back(l);
    return l;
  }

  void LinkUp(std::uint32_t l, std::uint32_t epoch) {
    Link& link = links_[l];
    if (!link.in_use || link.epoch != epoch) return;
    const std::uint32_t a = link.end[0].player, b = link.end[1].player;
    // Both sides connected to each other at once: the second link goes.
    for (std::uint32_t other : players_[a].links) {
      const Link& o = links_[other];
      if (other != l && o.up && (o.end[0].player == b || o.end[1].player == b)) return DropLink(l, false);
    }
    link.up = true;
    ++result_.links_formed;
    if (c_.record_links) result_.links.emplace_back(a, b);
    for (int side = 0; side < 2; ++side) {
      LinkEnd& mine = link.end[side];
      const std::uint32_t id = mine.player, other = link.end[1 - side].player;
      Player& p = players_[id];
      mine.source = p.sched->NewSource();
      // The other end's bitmap: what it has now.
      std::uint64_t* known = Known(l, side);
      const std::uint64_t* theirs = &player_done_[std::size_t{other} * words_];
      const std::uint64_t* done = &player_done_[std::size_t{id} * words_];
      std::copy_n(theirs, words_, known);
      if (!p.complete) {
        for (std::uint32_t w = 0; w < words_; ++w) {
          for (std::uint64_t x = known[w] & ~done[w]; x != 0; x &= x - 1) {
            ++mine.announced;
            p.sched->PeerHas(mine.source, 0, w * 64 + static_cast<std::uint32_t>(std::countr_zero(x)));
          }
        }
        Touch(id);
      }
      RequestTick(id, now_ + c_.tick_ms * kMs);
    }
    if (c_.link_loss_per_s > 0) {
      std::exponential_distribution<double> life(c_.link_loss_per_s);
      Push(now_ + life(random_), Ev::kLinkLoss, l, link.epoch);
    }
  }

  void LinkLoss(std::uint32_t l, std::uint32_t epoch) {
    if (!links_[l].in_use || links_[l].epoch != epoch) return;
    ++result_.links_lost;
    DropLink(l, true);
  }

  void DropLink(std::uint32_t l, bool come_back) {
    Link& link = links_[l];
    if (!link.in_use) return;
    for (int side = 0; side < 2; ++side) {
      LinkEnd& mine = link.end[side];
      const std::uint32_t id = mine.player, other = link.end[1 - side].player;
      Player& p = players_[id];
      auto& list = p.links;
      list.erase(std::find(list.begin(), list.end(), l));
      if (!p.present) continue;
      if (link.up) {
        for (std::uint32_t index : mine.requests) p.sched->Release(mine.source, HttpBlockRef{0, index, 0, 0});
        p.asked -= static_cast<std::uint32_t>(mine.requests.size());
        p.sched->ForgetPeer(mine.source);
        ++p.released;
        Touch(id);
      }
      // A peer that delivered is worth another connect.
      if (come_back && link.carried) Enqueue(p.queue_proven, other);
      RequestTick(id, now_ + c_.tick_ms * kMs);
    }
    const std::uint32_t epoch = link.epoch + 1;
    link = Link{};
    link.epoch = epoch;
    free_links_.push_back(l);
  }

  static int SideOf(const Link& link, std::uint32_t id) { return link.end[0].player == id ? 0 : 1; }
  // What one end of a link knows the other end has: its bitmap and its
  // broadcasts since.
  std::uint64_t* Known(std::uint32_t l, int side) {
    return &link_bits_[std::size_t{l} * link_stride_ + static_cast<std::size_t>(side) * words_];
  }
  const std::uint64_t* Known(std::uint32_t l, int side) const {
    return &link_bits_[std::size_t{l} * link_stride_ + static_cast<std::size_t>(side) * words_];
  }
  // The end wants a block of the other: one it knows of and lacks. Read
  // from the bits when asked, so that a block coming in touches no link.
  bool Wants(std::uint32_t l, int side) const {
    const std::uint64_t* known = Known(l, side);
    const std::uint64_t* done = &player_done_[std::size_t{links_[l].end[side].player} * words_];
    for (std::uint32_t w = 0; w < words_; ++w) {
      if ((known[w] & ~done[w]) != 0) return true;
    }
    return false;
  }

  std::uint32_t BlockLength(std::uint32_t index) const {
    const std::uint64_t start = std::uint64_t{index} * c_.block_bytes;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(c_.block_bytes, c_.task_bytes - start));
  }

  // The core asks on every tick: a link whose ask its scheduler turned down
  // by chance (more peers than the request budget) asks again on the next.
  // A look that asked the scheduler nothing changed nothing: until what it
  // reads changes (every such change touches the player), the next look
  // would do the same, and is skipped (a player has dozens of links, and
  // at scale each one read is a cache miss).
  //
  // A look after which nothing changed but the draws (the gen is the same)
  // is followed by one that asks only the links the draw turned down: the
  // others would answer as before. Once a link takes a block (the gen
  // moves), the look goes on over every link after it, as a full look
  // would.
  void ScheduleRequests(std::uint32_t id) {
    Player& p = players_[id];
    p.ask_again = false;
    if (p.quiet_gen == p.gen) return;
    p.picked = false;
    p.sched->SetPeerLinks(p.links.size());
    const std::uint64_t gen = p.gen;
    // Asks the link at this place in the player's list; false once the
    // budget is full (every link would be turned down).
    auto ask = [&](std::uint32_t place) {
      if (p.asked >= zelt::kPeerRequestBudget) return false;
      const std::uint32_t l = p.links[place];
      if (ScheduleRequest(l, SideOf(links_[l], id))) p.retry.push_back(place);
      return true;
    };
    std::size_t from = 0;
    if (p.retry_gen == gen) {
      retry_scratch_.swap(p.retry);
      p.retry.clear();
      from = p.links.size();
      for (std::uint32_t place : retry_scratch_) {
        if (!ask(place)) break;
        if (p.gen != gen) {
          from = place + 1;
          break;
        }
      }
    } else {
      p.retry.clear();
    }
    for (std::size_t place = from; place < p.links.size(); ++place) {
      if (!ask(static_cast<std::uint32_t>(place))) break;
    }
    p.retry_gen = p.gen == gen ? gen : 0;
    if (!p.picked) p.quiet_gen = p.gen;
    if (p.ask_again) RequestTick(id, now_ + c_.tick_ms * kMs);
  }

  bool WindowOpen(const LinkEnd& end) const {
    if (end.requests.size() >= zelt::kMaxRequestsInFlight) return false;
    return end.requests.empty() || end.requested_bytes < zelt::kMaxRequestBytesInFlight;
  }

  // Asks the link's end for blocks while it gives them; true when the last
  // no came from the draw.
  bool ScheduleRequest(std::uint32_t l, int side) {
    Link& link = links_[l];
    LinkEnd& mine = link.end[side];
    Player& p = players_[mine.player];
    while (link.up && !p.complete && WindowOpen(mine) && p.asked < zelt::kPeerRequestBudget) {
      auto& last = mine.last_pick;
      const SimStore& store = *p.store;
      // Nothing it reads moved since it found nothing: the same answer. A
      // copy for the end game may come when the last Free block goes.
      if (last.failed && last.announced == mine.announced && last.freed == static_cast<std::uint32_t>(store.freed()) &&
          last.released == static_cast<std::uint32_t>(p.released) && last.requests == mine.requests.size() &&
          last.budget == p.sched->RequestBudget() &&
          (last.free_count == 0 || store.free_count() != 0)) {
        return false;
      }
      // Read after the answer kept above: the bits are a line of their own.
      if (!Wants(l, side)) return false;
      bool copy = false, by_chance = false;
      p.picked = true;
      const std::optional<HttpBlockRef> b = p.sched->PickForPeer(mine.source, true, &copy, &by_chance);
      if (!b) {
        if (by_chance) {
          p.ask_again = true;  // turned down by the budget's draw: not an answer to keep
          return true;
        } else {
          last.failed = true;
          last.requests = static_cast<std::uint8_t>(mine.requests.size());
          last.budget = static_cast<std::uint8_t>(p.sched->RequestBudget());
          last.announced = mine.announced;
          last.free_count = store.free_count();
          last.freed = static_cast<std::uint32_t>(store.freed());
          last.released = static_cast<std::uint32_t>(p.released);
        }
        return false;
      }
      last.failed = false;
      Touch(mine.player);
      if (mine.requests.empty()) {
        mine.request_tick = now_;
        ArmTimer(l, side);
      }
      mine.requests.push_back(b->index);
      ++p.asked;
      mine.requested_bytes += BlockLength(b->index);
      Push(now_ + c_.peer_latency_s, Ev::kRequestArrive, l, link.epoch, 1 - side, b->index);
    }
    return false;
  }

  void ArmTimer(std::uint32_t l, int side) {
    LinkEnd& mine = links_[l].end[side];
    if (mine.timer) return;
    mine.timer = true;
    Push(mine.request_tick + zelt::kPeerSilentMs * kMs + kMs, Ev::kLinkTimer, l, links_[l].epoch, side);
  }

  void LinkTimer(std::uint32_t l, std::uint32_t epoch, int side) {
    Link& link = links_[l];
    if (!link.in_use || link.epoch != epoch) return;
    LinkEnd& mine = link.end[side];
    mine.timer = false;
    if (mine.requests.empty()) return;
    const double waited = now_ - mine.request_tick;
    if (waited > zelt::kPeerRequestTimeoutMs * kMs) {
      ++result_.links_timed_out;
      DropLink(l, true);
      return;
    }
    mine.timer = true;
    if (waited > zelt::kPeerSilentMs * kMs) {
      players_[mine.player].sched->PeerSilent(mine.source);
      Touch(mine.player);
      Push(mine.request_tick + zelt::kPeerRequestTimeoutMs * kMs + kMs, Ev::kLinkTimer, l, epoch, side);
    } else {
      Push(mine.request_tick + zelt::kPeerSilentMs * kMs + kMs, Ev::kLinkTimer, l, epoch, side);
    }
  }

  void RequestArrive(std::uint32_t l, std::uint32_t epoch, int side, std::uint32_t index) {
    Link& link = links_[l];
    if (!link.in_use || link.epoch != epoch) return;
    LinkEnd& server = link.end[side];
    server.waiting.push_back(index);
    Player& p = players_[server.player];
    if (!server.queued_for_upload) {
      server.queued_for_upload = true;
      p.upload_turns.push_back({l, epoch, static_cast<std::uint32_t>(side)});
    }
    if (!p.uploading) ServeNext(server.player);
  }

  // The next link in turn sends one block.
  void ServeNext(std::uint32_t id) {
    Player& p = players_[id];
    while (!p.upload_turns.empty()) {
      if (p.upload_next >= p.upload_turns.size()) p.upload_next = 0;
      const UploadTurn turn = p.upload_turns[p.upload_next];
      Link& link = links_[turn.link];
      const bool valid = link.in_use && link.epoch == turn.epoch;
      LinkEnd* server = valid ? &link.end[turn.side] : nullptr;
      if (server == nullptr || server->waiting.empty()) {
        if (server != nullptr) server->queued_for_upload = false;
        p.upload_turns.erase(p.upload_turns.begin() + static_cast<std::ptrdiff_t>(p.upload_next));
        continue;
      }
      const std::uint32_t index = server->waiting.front();
      server->waiting.erase_front(1);
      const std::uint64_t bytes = BlockLength(index) + kBlockMessageOverhead;
      const double sent = now_ + static_cast<double>(bytes) / c_.upload_bytes_per_s;
      double arrives = sent;
      const int asker_side = 1 - static_cast<int>(turn.side);
      Player& asker = players_[link.end[asker_side].player];
      if (c_.download_bytes_per_s > 0) {
        asker.down_free = std::max(asker.down_free, now_) + static_cast<double>(bytes) / c_.download_bytes_per_s;
        arrives = std::max(arrives, asker.down_free);
      }
      p.uploading = true;
      Push(sent, Ev::kUploadDone, id);
      Push(arrives + c_.peer_latency_s, Ev::kDeliver, turn.link, turn.epoch, static_cast<std::uint32_t>(asker_side),
           index);
      ++p.upload_next;
      return;
    }
  }

  void UploadDone(std::uint32_t id) {
    Player& p = players_[id];
    p.uploading = false;
    if (p.present) ServeNext(id);
  }

  void Deliver(std::uint32_t l, std::uint32_t epoch, int side, std::uint32_t index) {
    Link& link = links_[l];
    if (!link.in_use || link.epoch != epoch) return;  // lost with its link
    LinkEnd& mine = link.end[side];
    const std::uint32_t id = mine.player;
    Player& p = players_[id];
    link.carried = true;
    const std::uint32_t length = BlockLength(index);
    result_.peer_bytes += length;
    result_.peer_bytes_to[id] += length;
    // Served in order: what was asked before it and not answered will not be.
    bool answered = false;
    auto it = std::find(mine.requests.begin(), mine.requests.end(), index);
    if (it != mine.requests.end()) {
      for (auto k = mine.requests.begin(); k <= it; ++k) mine.requested_bytes -= BlockLength(*k);
      for (auto k = mine.requests.begin(); k != it; ++k) p.sched->Release(mine.source, HttpBlockRef{0, *k, 0, 0});
      if (it != mine.requests.begin()) ++p.released;
      p.asked -= static_cast<std::uint32_t>(it + 1 - mine.requests.begin());
      mine.requests.erase_front(static_cast<std::size_t>(it + 1 - mine.requests.begin()));
      mine.request_tick = now_;
      answered = true;
    }
    if (p.store->BlockDone(0, index)) {
      result_.wasted_bytes += length;
    } else {
      BlockDone(id, index);
    }
    p.sched->PeerDelivered(mine.source);
    // The answered request kept its block until the bytes were in; they are
    // stored now, and the request budget it took is free again.
    // (What a pick reads of it is the budget, which p.asked follows.)
    if (answered) p.sched->Release(mine.source, HttpBlockRef{0, index, 0, 0});
    Touch(id);
    if (!p.complete) ScheduleRequests(id);
  }

  void Broadcast(std::uint32_t id, std::uint32_t index) {
    Player& from = players_[id];
    if (!from.present) return;
    const std::uint32_t word = index / 64;
    const std::uint64_t bit = std::uint64_t{1} << (index % 64);
    for (std::uint32_t l : from.links) {
      Link& link = links_[l];
      if (!link.up) continue;
      const int their_side = 1 - SideOf(link, id);
      LinkEnd& theirs = link.end[their_side];
      // It has the block (a complete player has all), or knows already.
      std::uint64_t* known = Known(l, their_side);
      if ((player_done_[std::size_t{theirs.player} * words_ + word] & bit) != 0 || (known[word] & bit) != 0) continue;
      Player& q = players_[theirs.player];
      known[word] |= bit;
      ++theirs.announced;
      q.sched->PeerHas(theirs.source, 0, index);
      Touch(theirs.player);
      if (WindowOpen(theirs)) RequestTick(theirs.player, now_ + c_.tick_ms * kMs);
    }
  }

  const SimConfig& c_;
  const std::function<void(double, std::uint32_t)>& each_second_;
  std::mt19937_64 random_;
  std::mt19937 tracker_random_;
  Cdn cdn_;
  std::uint32_t blocks_ = 0, words_ = 0, link_limit_ = 0;
  std::vector<Player> players_;
  ChunkedTable<Link> links_;
  // Per link, per side: the known bitset, words_ words each, in rows of
  // link_stride_ words (a power of two: a chunk holds whole rows).
  ChunkedTable<std::uint64_t> link_bits_;
  std::size_t link_stride_ = 0;
  // Per player: the blocks it completed, words_ words each (a broadcast
  // looks here first, without touching the player).
  std::vector<std::uint64_t> player_done_;
  std::vector<std::uint32_t> free_links_;
  std::vector<std::uint32_t> retry_scratch_;  // ScheduleRequests' copy of a player's retry list
  zelt::peer_pick::UidPool complete_, others_;
  EventQueue events_;
  std::uint64_t seq_ = 0;
  double now_ = 0;
  std::uint32_t done_count_ = 0, present_ = 0;
  std::uint64_t cdn_admitted_ = 0;
  std::uint32_t cdn_version_ = 0;
  std::vector<std::uint32_t> tracker_per_second_;
  double heartbeat_carry_ = 0;
  SimResult result_;
};

}  // namespace

SimResult RunSwarm(const SimConfig& config, const std::function<void(double, std::uint32_t)>& each_second) {
  // The core's log goes nowhere here: the scheduler's lines would cost more
  // than the simulation.
  zelt::log::UseLibraryPath("/nonexistent/p2plog");
  Swarm swarm(config, each_second);
  return swarm.Run();
}

}  // namespace kestra::patchday
