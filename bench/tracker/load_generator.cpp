// kestra-bench-tracker-load: an open-loop load generator for kestra-tracker
// and for the echo server that stands for the machine's limit.
//
// Players sit behind many loopback addresses (per-address players each, one
// socket per address) in one large swarm and many small ones. Once they are
// logged in (tracker mode), datagrams go out at a fixed offered rate, in the
// mix a core sends, whether or not the answers keep up; every answer is
// checked and timed. The rate then steps up until fewer than 99 % of the
// answers due come back, or their 99th percentile passes a bound, or the
// generator itself cannot send that fast; the last rate that held is the
// maximum, and one more step at half of it gives the answer times there.
//
//   kestra-bench-tracker-load --target 127.0.0.1:PORT [--echo] [--server-pid PID] [options]
//
// Prints SETUP (tracker mode: the logins, and the tracker's RSS growth per
// member of the large swarm when --server-pid is given), one STEP line per
// rate, then MAX and HALF. With --server-pid each step also gives the
// server's CPU time, and the datagrams it took per second of it: on a shared
// machine the rate a server holds follows the share of the core it gets,
// while its cost per datagram does not.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench/tracker/load_roster.h"
#include "downloader/p2p/stats_message.h"
#include "downloader/p2p/tracker_messages.h"
#include "platform/net.h"
#include "platform/udp_batch.h"

namespace {

namespace tm = zelt::tracker_msg;
namespace pn = platform::net;
using kestra::bench::Checked;
using kestra::bench::kNone;
using kestra::bench::Place;
using kestra::bench::Player;
using kestra::bench::PlayerState;
using kestra::bench::Roster;
using kestra::bench::Verdict;

// What a core sends its tracker over one download of about ten minutes
// (downloader/p2p/tracker.*): a heartbeat every 15 s (40), a percentage
// report at every 5 % and one at login (21), a request for peers each second
// while it knows none (taken as a tenth of the time: 60), one 110 at the
// end; after its 110 a player logs in again for its next download.
struct MixWeight {
  std::uint32_t type;
  std::uint32_t weight;
};
constexpr MixWeight kMix[] = {
    {tm::kRequestPeerInfo, 60}, {tm::kHeartbeat, 40}, {tm::kReportPercent, 21}, {tm::kDownloadStats, 1}};
constexpr std::uint8_t kPercentStep = 5;

// Bounds of the measure.
constexpr std::int64_t kAnswerDeadlineNs = 1'000'000'000;  // later than this an answer is missing
constexpr double kHeldAnswers = 0.99;                      // answers due that must come back
// A 99th percentile still holds below this, or below kP99Growth times the
// one of the first (lowest) rate when the machine is so busy that answers
// wait for the core longer than that at any rate.
constexpr double kHeldP99Ms = 10.0;
constexpr double kP99Growth = 4.0;
constexpr double kGeneratorHeld = 0.98;                    // of the offered datagrams actually sent
// A step that misses only by its 99th percentile is run this many times in
// all before it counts as missed: a virtual machine stalls a core for some
// milliseconds now and then, which at a few thousand answers a second is
// more than 1 % of them, whatever the server.
constexpr int kTriesOnLateAnswers = 2;
// Halvings of the gap between the last rate held and the first missed.
constexpr int kRefineSteps = 3;
constexpr std::size_t kPerVisit = 4;                       // datagrams of one address in a row
constexpr std::size_t kPlaceVisitsPerTurn = 8;             // addresses tried before looking at answers
constexpr std::size_t kReadyAtOnce = 256;
constexpr std::size_t kReceiveAtOnce = 64;

struct Options {
  pn::Address target;
  bool echo = false;
  long server_pid = 0;  // the tracker or echo server: its CPU time, and the tracker's RSS
  std::uint32_t big = 1000000;
  std::uint32_t small_swarms = 1000;
  std::uint32_t small_size = 10;
  std::uint32_t per_address = 64;
  std::uint32_t first_ip = 0x7F100001;  // 127.16.0.1
  double start_rate = 20000;
  double step_factor = 1.25;
  double max_rate = 3000000;
  double step_seconds = 3;
  double half_seconds = 5;
  std::uint32_t window = 128;  // Logins in flight while setting up: fewer than its socket holds
  std::uint32_t seed = 0;
  // With nothing to send and nothing come back, wait this long for answers
  // instead of looking again at once: for a CPU shared with the server's
  // own store (Redis), which a generator polling without pause would starve.
  // 0: poll without pause, for the best timing on a CPU of its own.
  std::int64_t idle_wait_us = 0;
  // Only one step, at this rate, for half_seconds (0: find the maximum).
  double fixed_rate = 0;
};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPU seconds the process has run (/proc/PID/schedstat), -1 when unknown.
double CpuSeconds(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = -1;
  if (!(f >> ns)) return -1;
  return ns / 1e9;
}

long RssKib(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct StepFigures {
  double rate = 0;
  double seconds = 0;
  std::uint64_t offered = 0, tried = 0, sent = 0, due = 0, answered = 0, wrong = 0, refused = 0, missing = 0;
  double p50_ms = 0, p99_ms = 0;
  double server_cpu_s = -1;  // the server's CPU time over the step, -1 when unknown
  bool generator_held() const { return tried >= kGeneratorHeld * static_cast<double>(offered); }
  // Datagrams the server took per second of its own CPU time: what one core
  // of its own would take, whatever else shares the machine.
  double per_cpu_second() const { return server_cpu_s > 0 ? static_cast<double>(sent) / server_cpu_s : -1; }
  double answer_share() const { return due == 0 ? 1.0 : static_cast<double>(answered) / static_cast<double>(due); }
  // Missed by the answer times alone.
  bool late_only(double p99_limit_ms) const {
    return generator_held() && answer_share() >= kHeldAnswers && wrong == 0 && p99_ms > p99_limit_ms;
  }
  // The server answered what was sent, in time, whatever the generator
  // managed to send.
  bool kept_up(double p99_limit_ms) const {
    return answer_share() >= kHeldAnswers && wrong == 0 && p99_ms <= p99_limit_ms;
  }
  bool held(double p99_limit_ms) const { return generator_held() && kept_up(p99_limit_ms); }
};

class Generator {
 public:
  Generator(const Options& o, Roster& roster) : o_(o), roster_(roster), random_(o.seed) {}

  bool Open() {
    sockets_.resize(roster_.places().size());
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      Place& place = roster_.places()[i];
      pn::Socket& s = sockets_[i];
      if (!s.OpenUdp() || !s.SetNonBlocking(true) || !s.Bind(pn::Address{place.address.ip, 0})) {
        std::fprintf(stderr, "cannot bind %s (error %d)\n", place.address.IpText().c_str(), pn::LastError());
        return false;
      }
      place.address = *s.LocalAddress();
      if (!ready_.Add(s, i)) return false;
    }
    order_.resize(sockets_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
    std::shuffle(order_.begin(), order_.end(), random_);
    return true;
  }

  // Every player of the places [first, last) logs in, at most window at once.
  // Returns the players accepted.
  std::uint64_t LogIn(std::uint32_t first, std::uint32_t last) {
    std::deque<std::uint32_t> waiting;
    for (std::uint32_t i = first; i < last; ++i) waiting.push_back(i);
    setup_places_ = &waiting;
    const std::uint64_t before = accepted_;
    while (!waiting.empty() || logins_in_flight_ > 0) {
      while (!waiting.empty() && logins_in_flight_ < o_.window) {
        const std::uint32_t place = waiting.front();
        waiting.pop_front();
        const std::uint32_t who[1] = {NextOut(place)};
        const std::uint32_t type[1] = {tm::kLogin};
        if (who[0] == kNone) continue;
        if (Send(place, who, type) == 0) waiting.push_back(place);  // the socket was full: later
      }
      Receive(logins_in_flight_ >= o_.window ? o_.idle_wait_us : 0);
      Expire(NowNs());
    }
    setup_places_ = nullptr;
    return accepted_ - before;
  }

  // Echo mode: every player holds a uid from the start.
  void GiveUids() {
    auto& players = roster_.players();
    for (std::uint32_t i = 0; i < players.size(); ++i) {
      roster_.SetUid(i, static_cast<std::int32_t>(i + 1), static_cast<std::uint32_t>(random_()));
      players[i].state = PlayerState::kIn;
      roster_.CountIn(players[i].swarm, 1);
    }
  }

  StepFigures Step(double rate, double seconds) {
    figures_ = {};
    latencies_us_.clear();
    figures_.rate = rate;
    const std::int64_t start = NowNs();
    const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
    const double cpu_before = o_.server_pid ? CpuSeconds(o_.server_pid) : -1;
    std::int64_t now = start;
    std::uint64_t tried = 0;  // datagrams whose send time has come
    while (now < end) {
      const auto due = static_cast<std::uint64_t>(static_cast<double>(now - start) * rate / 1e9);
      for (std::size_t visit = 0; visit < kPlaceVisitsPerTurn && tried < due; ++visit) {
        const std::size_t k = std::min<std::uint64_t>(kPerVisit, due - tried);
        tried += k;
        figures_.sent += VisitNextPlace(k);
      }
      // Caught up with the rate: the answers may be waited for.
      Receive(tried >= due ? o_.idle_wait_us : 0);
      now = NowNs();
      Expire(now);
    }
    figures_.seconds = static_cast<double>(NowNs() - start) / 1e9;
    // What the rate asked for, whether or not the generator kept up.
    figures_.offered = static_cast<std::uint64_t>(rate * seconds);
    figures_.tried = tried;
    const double cpu_after = o_.server_pid ? CpuSeconds(o_.server_pid) : -1;
    if (cpu_before >= 0 && cpu_after >= 0) figures_.server_cpu_s = cpu_after - cpu_before;
    // The answers still due get their time.
    while (!fifo_.empty()) {
      Receive(o_.idle_wait_us);
      Expire(NowNs());
    }
    if (!latencies_us_.empty()) {
      std::sort(latencies_us_.begin(), latencies_us_.end());
      auto at = [&](double q) {
        const auto i = static_cast<std::size_t>(q * static_cast<double>(latencies_us_.size() - 1));
        return latencies_us_[i] / 1000.0;
      };
      figures_.p50_ms = at(0.50);
      figures_.p99_ms = at(0.99);
    }
    return figures_;
  }

 private:
  struct Due {
    std::uint32_t player;
    std::int64_t sent_ns;
  };

  // The next player of the place that has not logged in, or kNone.
  std::uint32_t NextOut(std::uint32_t place) {
    const Place& pl = roster_.places()[place];
    for (std::uint32_t i = 0; i < pl.players; ++i)
      if (roster_.players()[pl.first_player + i].state == PlayerState::kOut) return pl.first_player + i;
    return kNone;
  }

  std::uint32_t PickType() {
    std::uint32_t total = 0;
    for (const auto& m : kMix) total += m.weight;
    std::uint32_t r = static_cast<std::uint32_t>(random_() % total);
    for (const auto& m : kMix) {
      if (r < m.weight) return m.type;
      r -= m.weight;
    }
    return tm::kHeartbeat;
  }

  // Up to k datagrams from players of the next place in the walk; how many went out.
  std::size_t VisitNextPlace(std::size_t k) {
    const std::uint32_t place = order_[walk_];
    walk_ = (walk_ + 1) % order_.size();
    Place& pl = roster_.places()[place];
    std::uint32_t who[kPerVisit];
    std::uint32_t types[kPerVisit];
    std::size_t n = 0;
    // One Login at a time from an address: its LoginAck names nobody.
    bool login_due = pl.login_pending != kNone;
    auto& cursor = cursors_[place];
    for (std::uint32_t tried = 0; tried < pl.players && n < k; ++tried) {
      const std::uint32_t p = pl.first_player + (cursor++ % pl.players);
      Player& player = roster_.players()[p];
      if (player.awaiting != 0 || player.state == PlayerState::kLoggingIn || player.state == PlayerState::kLost)
        continue;
      std::uint32_t type = PickType();
      if (player.state == PlayerState::kOut || player.reported) type = tm::kLogin;
      if (type == tm::kLogin) {
        if (login_due) continue;
        login_due = true;
      }
      who[n] = p;
      types[n] = type;
      ++n;
    }
    if (n == 0) return 0;
    return Send(place, {who, n}, {types, n});
  }

  std::string Encode(Player& p, std::uint32_t type) {
    const std::int32_t uid = p.uid;
    switch (type) {
      case tm::kLogin: {
        tm::Login m;
        m.header = tm::MakeHeader(tm::kLogin, seq_++, uid, p.token);
        m.listen_port = p.tcp_port;
        m.tcp_ip = roster_.places()[p.socket].address.ip;
        m.tcp_port = p.tcp_port;
        m.digest = kestra::bench::SwarmDigest(p.swarm);
        return tm::EncodeLogin(m);
      }
      case tm::kReportPercent: {
        tm::ReportPercent m;
        m.header = tm::MakeHeader(tm::kReportPercent, seq_++, uid, p.token);
        p.percent = static_cast<std::uint8_t>(std::min(100, p.percent + kPercentStep));
        m.percent = p.percent;
        return tm::EncodeReportPercent(m);
      }
      case tm::kDownloadStats: {
        tm::DownloadStats m;
        m.header = tm::MakeHeader(tm::kDownloadStats, seq_++, uid, p.token);
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        m.end_state = 4;
        m.http_threads = 4;
        m.peer_bytes = 3 << 20;
        m.http_bytes = 5 << 20;
        m.start_time = now - 600;
        m.end_time = now;
        m.version = 1;
        m.cdn_count = 1;
        m.cdn[0] = pn::kLoopbackIpv4;
        m.disk_caption = "bench disk";
        m.averages.fill(200.0f);
        return tm::EncodeDownloadStats(m);
      }
      default:
        return tm::EncodeHeaderOnly(tm::MakeHeader(type, seq_++, uid, p.token));
    }
  }

  // Whether the tracker answers the type (the echo answers everything).
  bool Answered(std::uint32_t type) const {
    return o_.echo || type == tm::kLogin || type == tm::kRequestPeerInfo;
  }

  std::size_t Send(std::uint32_t place, std::span<const std::uint32_t> who, std::span<const std::uint32_t> types) {
    Place& pl = roster_.places()[place];
    std::string bytes[kPerVisit];
    pn::Datagram batch[kPerVisit];
    for (std::size_t i = 0; i < who.size(); ++i) {
      bytes[i] = Encode(roster_.players()[who[i]], types[i]);
      batch[i].data = bytes[i].data();
      batch[i].size = bytes[i].size();
      batch[i].peer = o_.target;
    }
    const int sent = pn::SendBatch(sockets_[place], {batch, who.size()});
    const std::int64_t now = NowNs();
    for (int i = 0; i < sent; ++i) {
      Player& p = roster_.players()[who[static_cast<std::size_t>(i)]];
      const std::uint32_t type = types[static_cast<std::size_t>(i)];
      if (type == tm::kLogin) {
        pl.login_pending = who[static_cast<std::size_t>(i)];
        ++logins_in_flight_;
        if (p.state == PlayerState::kOut) roster_.CountLost(p.swarm, 1);  // in or not: unknown until answered
        if (!o_.echo) p.state = PlayerState::kLoggingIn;
      }
      if (type == tm::kDownloadStats) p.reported = true;
      if (Answered(type)) {
        p.awaiting = type;
        p.sent_ns = now;
        p.echo_length = static_cast<std::uint32_t>(bytes[i].size());
        fifo_.push_back({who[static_cast<std::size_t>(i)], now});
        ++figures_.due;
      }
    }
    return sent < 0 ? 0 : static_cast<std::size_t>(sent);
  }

  // Takes the answers waiting, after waiting wait_us at most for the first.
  // An answer's time is taken after the wait.
  void Receive(std::int64_t wait_us) {
    std::uint64_t ready[kReadyAtOnce];
    const int n = ready_.Wait(ready, wait_us);
    const std::int64_t now = NowNs();
    char buffers[kReceiveAtOnce][tm::kMaxTrackerDatagram + 1];
    pn::Datagram batch[kReceiveAtOnce];
    for (int r = 0; r < n; ++r) {
      const auto place = static_cast<std::uint32_t>(ready[r]);
      for (;;) {
        for (std::size_t i = 0; i < kReceiveAtOnce; ++i) batch[i] = {buffers[i], sizeof buffers[i], 0, {}};
        const int got = pn::ReceiveBatch(sockets_[place], batch);
        for (int i = 0; i < got; ++i) {
          const std::string_view d(buffers[i], batch[i].size);
          if (batch[i].peer != o_.target) {
            ++figures_.wrong;
            continue;
          }
          OnAnswer(o_.echo ? roster_.CheckEchoAnswer(d, place) : roster_.CheckTrackerAnswer(d, place), place, now);
        }
        if (got < static_cast<int>(kReceiveAtOnce)) break;
      }
    }
  }

  void OnAnswer(const Checked& c, std::uint32_t place, std::int64_t now) {
    if (c.verdict == Verdict::kWrong) {
      ++figures_.wrong;
      if (wrong_shown_++ < 5) std::fprintf(stderr, "wrong answer: %s\n", c.why);
      return;
    }
    Player& p = roster_.players()[c.player];
    Place& pl = roster_.places()[place];
    const std::uint32_t type = p.awaiting;
    p.awaiting = 0;
    if (type == tm::kLogin || pl.login_pending == c.player) {
      if (pl.login_pending != kNone) {
        pl.login_pending = kNone;
        --logins_in_flight_;
      }
      if (!o_.echo) {
        const bool first = p.uid < 1;
        if (c.verdict == Verdict::kAnswered) {
          roster_.SetUid(c.player, c.uid, c.token);
          if (first) roster_.CountLost(p.swarm, -1), roster_.CountIn(p.swarm, 1);
          p.state = PlayerState::kIn;
          ++accepted_;
        } else {
          // Refused: the tracker holds neither the old login nor a new one.
          roster_.SetUid(c.player, -1, 0);
          roster_.CountLost(p.swarm, first ? -1 : 0);
          if (!first) roster_.CountIn(p.swarm, -1);
          p.state = PlayerState::kOut;
          ++figures_.refused;
        }
      }
      p.reported = false;
      p.percent = 0;
      if (setup_places_ && c.verdict == Verdict::kAnswered && NextOut(place) != kNone) setup_places_->push_back(place);
    }
    if (c.verdict == Verdict::kRefused) return;
    ++figures_.answered;
    latencies_us_.push_back(static_cast<float>(now - p.sent_ns) / 1000.0f);
  }

  // Answers due for longer than the deadline are missing.
  void Expire(std::int64_t now) {
    while (!fifo_.empty()) {
      const Due& d = fifo_.front();
      Player& p = roster_.players()[d.player];
      if (p.awaiting != 0 && p.sent_ns == d.sent_ns) {
        if (now - d.sent_ns < kAnswerDeadlineNs) return;
        ++figures_.missing;
        Place& pl = roster_.places()[p.socket];
        if (p.awaiting == tm::kLogin && pl.login_pending == d.player) {
          pl.login_pending = kNone;
          --logins_in_flight_;
          if (!o_.echo) {
            // The tracker holds one login of this player or none; which uid is unknown.
            if (p.uid >= 1) roster_.CountIn(p.swarm, -1), roster_.CountLost(p.swarm, 1);
            roster_.SetUid(d.player, -1, 0);
            p.state = PlayerState::kLost;
            ++pl.lost;
          }
          if (setup_places_ && NextOut(p.socket) != kNone) setup_places_->push_back(p.socket);
        }
        p.awaiting = 0;
      }
      fifo_.pop_front();
    }
  }

  const Options& o_;
  Roster& roster_;
  std::mt19937 random_;
  std::vector<pn::Socket> sockets_;
  pn::ReadySet ready_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint32_t> cursors_ = std::vector<std::uint32_t>(roster_.places().size(), 0);
  std::size_t walk_ = 0;
  std::deque<Due> fifo_;
  std::deque<std::uint32_t>* setup_places_ = nullptr;
  std::uint32_t seq_ = 0;
  std::uint64_t logins_in_flight_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t wrong_shown_ = 0;
  StepFigures figures_;
  std::vector<float> latencies_us_;
};

void PrintStep(const char* tag, const StepFigures& f, double p99_limit_ms) {
  std::printf("%s rate=%.0f seconds=%.2f offered=%llu sent=%llu due=%llu answered=%llu wrong=%llu refused=%llu "
              "missing=%llu answer_share=%.4f p50_ms=%.3f p99_ms=%.3f datagrams_per_second=%.0f "
              "answers_per_second=%.0f server_cpu_s=%.3f per_cpu_second=%.0f generator_held=%d held=%d\n",
              tag, f.rate, f.seconds, static_cast<unsigned long long>(f.offered),
              static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.due),
              static_cast<unsigned long long>(f.answered), static_cast<unsigned long long>(f.wrong),
              static_cast<unsigned long long>(f.refused), static_cast<unsigned long long>(f.missing), f.answer_share(),
              f.p50_ms, f.p99_ms, static_cast<double>(f.sent) / f.seconds,
              static_cast<double>(f.answered) / f.seconds, f.server_cpu_s, f.per_cpu_second(),
              f.generator_held() ? 1 : 0, f.held(p99_limit_ms) ? 1 : 0);
  std::fflush(stdout);
}

std::optional<double> Number(std::string_view text) {
  char* end = nullptr;
  const std::string s(text);
  const double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !(v >= 0) || v > 1e12) return std::nullopt;
  return v;
}

std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  bool have_target = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    if (key == "--echo") {
      o.echo = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view value = argv[++i];
    if (key == "--target") {
      const auto colon = value.rfind(':');
      if (colon == std::string_view::npos || !pn::IsDottedIpv4(value.substr(0, colon))) return std::nullopt;
      auto ip = pn::ParseIpv4(value.substr(0, colon));
      auto port = pn::ParsePort(value.substr(colon + 1));
      // Loopback only: this program floods its target.
      if (!ip || !port || !pn::IsLoopbackIp(*ip)) return std::nullopt;
      o.target = {*ip, *port};
      have_target = true;
      continue;
    }
    if (key == "--first-ip") {
      auto ip = pn::IsDottedIpv4(value) ? pn::ParseIpv4(value) : std::nullopt;
      if (!ip || !pn::IsLoopbackIp(*ip)) return std::nullopt;
      o.first_ip = *ip;
      continue;
    }
    auto n = Number(value);
    if (!n) return std::nullopt;
    if (key == "--server-pid") o.server_pid = static_cast<long>(*n);
    else if (key == "--big") o.big = static_cast<std::uint32_t>(*n);
    else if (key == "--small-swarms") o.small_swarms = static_cast<std::uint32_t>(*n);
    else if (key == "--small-size") o.small_size = static_cast<std::uint32_t>(*n);
    else if (key == "--per-address" && *n >= 1) o.per_address = static_cast<std::uint32_t>(*n);
    else if (key == "--start-rate" && *n >= 1) o.start_rate = *n;
    else if (key == "--step-factor" && *n > 1) o.step_factor = *n;
    else if (key == "--max-rate" && *n >= 1) o.max_rate = *n;
    else if (key == "--step-seconds" && *n > 0) o.step_seconds = *n;
    else if (key == "--half-seconds" && *n > 0) o.half_seconds = *n;
    else if (key == "--window" && *n >= 1) o.window = static_cast<std::uint32_t>(*n);
    else if (key == "--seed") o.seed = static_cast<std::uint32_t>(*n);
    else if (key == "--idle-wait-us") o.idle_wait_us = static_cast<std::int64_t>(*n);
    else if (key == "--fixed-rate" && *n >= 1) o.fixed_rate = *n;
    else return std::nullopt;
  }
  // Every address of the players stays within 127.0.0.0/8.
  const std::uint64_t players = std::uint64_t{o.big} + std::uint64_t{o.small_swarms} * o.small_size;
  const std::uint64_t places = (players + o.per_address - 1) / o.per_address;
  if (!have_target || players == 0 || std::uint64_t{o.first_ip} + places * 256 / 254 + 2 > 0x7FFFFFFF) return std::nullopt;
  return o;
}

// The highest rate the server holds (none when not even the first), and the
// answer-time limit the steps were held to.
struct Maximum {
  std::optional<StepFigures> best;
  double p99_limit_ms = kHeldP99Ms;
};

Maximum FindMaximum(Generator& generator, const Options& o) {
  StepFigures best;
  bool found = false;
  double p99_limit_ms = kHeldP99Ms;
  // One step at a rate, tried again when it missed by its answer times alone.
  const auto step = [&](double rate, const char* tag) {
    StepFigures f = generator.Step(rate, o.step_seconds);
    if (rate == o.start_rate) p99_limit_ms = std::max(kHeldP99Ms, kP99Growth * f.p99_ms);
    for (int tries = 1; tries < kTriesOnLateAnswers && f.late_only(p99_limit_ms); ++tries) {
      PrintStep("LATE", f, p99_limit_ms);
      f = generator.Step(rate, o.step_seconds);
    }
    PrintStep(tag, f, p99_limit_ms);
    return f;
  };
  double missed = 0;  // the first rate that did not hold
  for (double rate = o.start_rate; rate <= o.max_rate; rate *= o.step_factor) {
    const StepFigures f = step(rate, "STEP");
    if (!f.held(p99_limit_ms)) {
      if (f.generator_held()) {
        missed = rate;
      } else {
        // The generator's own limit: the server kept up with all it could
        // send, so that rate (not the last step's) is the most this machine
        // can show of it.
        std::printf("NOTE the generator could not send %.0f a second\n", rate);
        if (f.kept_up(p99_limit_ms)) {
          best = f;
          best.rate = static_cast<double>(f.sent) / f.seconds;
          found = true;
        }
      }
      break;
    }
    best = f;
    found = true;
  }
  // The maximum lies between the last rate held and the first missed, a
  // step factor apart: the gap is halved (geometrically) kRefineSteps times,
  // so that two servers compared are each read to a few percent, not to
  // the step factor.
  for (int k = 0; found && missed > 0 && k < kRefineSteps; ++k) {
    const double rate = std::sqrt(best.rate * missed);
    const StepFigures f = step(rate, "REFINE");
    if (f.held(p99_limit_ms)) {
      best = f;
    } else if (f.generator_held()) {
      missed = rate;
    } else {
      break;
    }
  }
  Maximum max;
  if (found) max.best = best;
  max.p99_limit_ms = p99_limit_ms;
  return max;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = Parse(argc, argv);
  if (!options) {
    std::fputs("usage: kestra-bench-tracker-load --target 127.x.y.z:PORT [--echo] [--server-pid PID] [--big N]\n"
                "  [--small-swarms N] [--small-size N] [--per-address N] [--first-ip 127.x.y.z] [--start-rate R]\n"
                "  [--step-factor F] [--max-rate R] [--step-seconds S] [--half-seconds S] [--window N] [--seed N]\n"
                "  [--idle-wait-us U] [--fixed-rate R]\n",
                stderr);
    return 2;
  }
  Options& o = *options;
  if (o.seed == 0) o.seed = std::random_device{}();
  std::vector<std::uint32_t> swarms{o.big};
  for (std::uint32_t i = 0; i < o.small_swarms; ++i) swarms.push_back(o.small_size);
  Roster roster(swarms, o.per_address, o.first_ip);
  Generator generator(o, roster);
  if (!generator.Open()) return 1;
  std::printf("PLAYERS players=%zu addresses=%zu per_address=%u swarms=%zu seed=%u\n", roster.players().size(),
              roster.places().size(), o.per_address, swarms.size(), o.seed);
  std::fflush(stdout);

  if (o.echo) {
    generator.GiveUids();
  } else {
    // The large swarm first, so that the tracker's growth is read at its size.
    std::uint32_t big_places = 0;
    while (big_places < roster.places().size() &&
           roster.players()[roster.places()[big_places].first_player].swarm == 0)
      ++big_places;
    const long rss_before = o.server_pid ? RssKib(o.server_pid) : -1;
    const std::int64_t started = NowNs();
    const std::uint64_t big_in = generator.LogIn(0, big_places);
    const long rss_big = o.server_pid ? RssKib(o.server_pid) : -1;
    const std::uint64_t small_in = generator.LogIn(big_places, static_cast<std::uint32_t>(roster.places().size()));
    const double seconds = static_cast<double>(NowNs() - started) / 1e9;
    std::printf("SETUP members=%llu big=%llu small=%llu seconds=%.1f logins_per_second=%.0f rss_before_kib=%ld "
                "rss_big_kib=%ld bytes_per_member=%.1f\n",
                static_cast<unsigned long long>(big_in + small_in), static_cast<unsigned long long>(big_in),
                static_cast<unsigned long long>(small_in), seconds,
                static_cast<double>(big_in + small_in) / seconds, rss_before, rss_big,
                rss_before >= 0 && big_in > 0 ? (rss_big - rss_before) * 1024.0 / static_cast<double>(big_in) : -1.0);
    std::fflush(stdout);
  }

  if (o.fixed_rate > 0) {
    PrintStep("FIXED", generator.Step(o.fixed_rate, o.half_seconds), kHeldP99Ms);
    return 0;
  }
  const Maximum max = FindMaximum(generator, o);
  if (!max.best) {
    std::printf("MAX none held\n");
    return 1;
  }
  const StepFigures& best = *max.best;
  std::printf("MAX rate=%.0f datagrams_per_second=%.0f answers_per_second=%.0f p99_ms=%.3f per_cpu_second=%.0f\n",
              best.rate, static_cast<double>(best.sent) / best.seconds,
              static_cast<double>(best.answered) / best.seconds, best.p99_ms, best.per_cpu_second());
  std::fflush(stdout);
  PrintStep("HALF", generator.Step(best.rate / 2, o.half_seconds), max.p99_limit_ms);
  return 0;
}
