// kestra-tracker: the reference UDP tracker for tests, demos and small
// deployments.
//
// Its options are documented once, in kUsage below. Port 0 takes any free
// port. The first line printed is "listening on IP:PORT" (with --metrics,
// "metrics on IP:PORT" follows); then one line per datagram received, unless
// --quiet (a tracker under load spends more on those lines than on the
// datagrams). SIGTERM or SIGINT ends it cleanly: the waiting statistics rows
// are written first, and it exits 0.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/p2p/tracker_messages.h"
#include "platform/console.h"
#include "platform/net.h"
#include "platform/udp_batch.h"
#include "shared/cli/command_line.h"
#include "tools/tracker/credentials.h"
#include "tools/tracker/decimal.h"
#include "tools/tracker/limits.h"
#include "tools/tracker/metrics_http.h"
#include "tools/tracker/redis_store.h"
#include "tools/tracker/stats_db.h"
#include "tools/tracker/stats_sink.h"
#include "tools/tracker/stats_url.h"
#include "tools/tracker/stopping.h"
#include "tools/tracker/swarm_store.h"
#include "tools/tracker/tracker_server.h"

namespace {

namespace pn = platform::net;

constexpr const char* kUsage =
    "usage: kestra-tracker --bind IP --port P [--idle-seconds N] [--store URL] [--stats FILE.sqlite|URL] [--quiet]\n"
    "                      [limits]\n"
    "       kestra-tracker report FILE.sqlite|URL [--task NAME]\n"
    "       kestra-tracker --help | --version\n"
    "  --bind IP                  dotted IPv4 address to listen on\n"
    "  --port P                   UDP port, 0 for any free port\n"
    "  --idle-seconds N           forget members silent for longer (1-86400, default 60)\n"
    "  --store URL                keep the swarms in Redis, shared with every tracker on it:\n"
    "                             redis://HOST:PORT[/DB] (default: in this process); a password comes from\n"
    "                             --credentials, never from the URL\n"
    "  --stats FILE               keep the members' download statistics in an SQLite database\n"
    "  --stats URL                ... or in PostgreSQL: postgresql://[USER@]HOST:PORT/DBNAME; no password\n"
    "                             in the URL (see --credentials)\n"
    "  --quiet                    no line per datagram (statistics lines stay)\n"
    "  --metrics IP:PORT          serve /metrics (Prometheus text) and /health over HTTP (port 0: any free)\n"
    "  --credentials FILE         passwords of the store and the statistics database, a file\n"
    "                             only its owner may read (else KESTRA_TRACKER_REDIS_PASSWORD,\n"
    "                             KESTRA_TRACKER_POSTGRES_PASSWORD from the environment)\n"
    "  --reuse-port               share IP and port with other kestra-tracker processes\n"
    "limits:\n"
    "  --max-members N            members kept at once (1-10000000, default 100000)\n"
    "  --members-per-address N    members from one IPv4 address (1-1000000, default 64)\n"
    "  --max-task-mib N           statistics: most MiB one download can bring (1-16777216, default 65536)\n"
    "  --max-mib-per-second N     statistics: fastest download believed, MiB/s (1-1048576, default 1024)\n";

constexpr kestra::cli::Program kProgram{"kestra-tracker", kUsage};

struct Options {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  std::uint32_t idle_seconds = 60;
  std::string stats_path;
  bool quiet = false;
  std::optional<kestra::tracker::RedisEndpoint> store;  // none: in memory
  std::optional<platform::net::Address> metrics;
  std::optional<std::string> credentials_path;
  bool reuse_port = false;
  std::size_t max_members = kestra::tracker::kMaxMembers;
  kestra::tracker::TrackerLimits limits;
};

// nullopt with why set to the one line that names the bad argument.
std::optional<Options> Parse(int argc, char** argv, std::string& why) {
  Options o;
  bool have_bind = false, have_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    why = "bad argument " + std::string(key);
    // The options without a value.
    if (key == "--quiet" && !o.quiet) {
      o.quiet = true;
      continue;
    }
    if (key == "--reuse-port" && !o.reuse_port) {
      o.reuse_port = true;
      continue;
    }
    if (i + 1 >= argc) {
      why = std::string(key) + " needs a value";
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    why = "bad value " + std::string(value) + " of " + std::string(key);
    if (key == "--bind" && !have_bind) {
      auto ip = pn::IsDottedIpv4(value) ? pn::ParseIpv4(value) : std::nullopt;
      if (!ip) return std::nullopt;
      o.ip = *ip;
      have_bind = true;
    } else if (key == "--port" && !have_port) {
      if (value == "0") {
        o.port = 0;
      } else {
        auto port = pn::ParsePort(value);
        if (!port) return std::nullopt;
        o.port = *port;
      }
      have_port = true;
    } else if (key == "--idle-seconds") {
      auto n = kestra::tracker::ParseDecimal(value, 1, 86400);
      if (!n) return std::nullopt;
      o.idle_seconds = static_cast<std::uint32_t>(*n);
    } else if (key == "--max-members") {
      auto n = kestra::tracker::ParseDecimal(value, 1, 10000000);
      if (!n) return std::nullopt;
      o.max_members = *n;
    } else if (key == "--members-per-address") {
      auto n = kestra::tracker::ParseDecimal(value, 1, 1000000);
      if (!n) return std::nullopt;
      o.limits.members_per_address = *n;
    } else if (key == "--max-task-mib") {
      auto n = kestra::tracker::ParseDecimal(value, 1, std::uint64_t{1} << 24);
      if (!n) return std::nullopt;
      o.limits.stats.max_task_bytes = *n << 20;
    } else if (key == "--max-mib-per-second") {
      auto n = kestra::tracker::ParseDecimal(value, 1, std::uint64_t{1} << 20);
      if (!n) return std::nullopt;
      o.limits.stats.max_bytes_per_second = *n << 20;
    } else if (key == "--store" && !o.store) {
      o.store = kestra::tracker::ParseRedisUrl(value, why);
      if (!o.store) return std::nullopt;
    } else if (key == "--stats" && o.stats_path.empty() && !value.empty()) {
      // A URL is checked here, and never repeated: it may carry a password.
      kestra::tracker::PostgresTarget target;
      if (kestra::tracker::IsDatabaseUrl(value) &&
          kestra::tracker::ParsePostgresUrl(value, target, why) != kestra::tracker::UrlProblem::kNone) {
        why = "--stats: " + why;
        return std::nullopt;
      }
      o.stats_path = std::string(value);
    } else if (key == "--metrics" && !o.metrics) {
      o.metrics = kestra::tracker::ParseListenAddress(value);
      if (!o.metrics) return std::nullopt;
    } else if (key == "--credentials" && !o.credentials_path && !value.empty()) {
      o.credentials_path = std::string(value);
    } else {
      why = "unknown or repeated option " + std::string(key);
      return std::nullopt;
    }
  }
  why = have_bind ? "--port P is required" : "--bind IP is required";
  if (!have_bind || !have_port) return std::nullopt;
  return o;
}

void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The passwords of the store and the statistics database, from the
// credentials file or the environment; nullopt (said on stderr) when the
// file is unfit.
std::optional<kestra::tracker::Credentials> LoadPasswords(const Options& options) {
  const auto loaded = kestra::tracker::LoadCredentials(options.credentials_path, kestra::tracker::ProcessEnvironment);
  if (!loaded.credentials) {
    std::fprintf(stderr, "kestra-tracker: credentials: %s\n", loaded.error.c_str());
    return std::nullopt;
  }
  return *loaded.credentials;
}

// Opens the UDP socket on the address asked for and prints "listening on";
// false (said on stderr) when the address cannot be had.
bool Bind(const Options& options, pn::Socket& socket) {
  if (!socket.OpenUdp() || (options.reuse_port && !socket.SetReusePort(true)) || !socket.SetNonBlocking(true) ||
      !socket.Bind(pn::Address{options.ip, options.port})) {
    std::fprintf(stderr, "kestra-tracker: cannot bind %s:%u\n", pn::Address{options.ip, 0}.IpText().c_str(),
                 static_cast<unsigned>(options.port));
    return false;
  }
  // A smaller buffer than asked only costs datagrams in a burst.
  (void)socket.SetReceiveBuffer(kestra::tracker::kReceiveBufferBytes);
  const auto local = socket.LocalAddress();
  std::printf("listening on %s\n", local ? local->ToString().c_str() : "?");
  return true;
}

// With --metrics, serves the counters and prints "metrics on"; false (said
// on stderr) when the address cannot be had.
bool StartMetrics(const Options& options, kestra::tracker::MetricsServer& metrics_server) {
  if (!options.metrics) return true;
  if (!metrics_server.Start(*options.metrics)) {
    std::fprintf(stderr, "kestra-tracker: cannot serve metrics on %s\n", options.metrics->ToString().c_str());
    return false;
  }
  std::printf("metrics on %s\n", metrics_server.address() ? metrics_server.address()->ToString().c_str() : "?");
  return true;
}

// The swarms: in Redis with --store, shared by every tracker on it, else in
// this process.
std::unique_ptr<kestra::tracker::ISwarmStore> OpenStore(const Options& options,
                                                        const kestra::tracker::Credentials& passwords) {
  if (options.store) {
    return std::make_unique<kestra::tracker::RedisSwarmStore>(*options.store, passwords.redis_password,
                                                              options.max_members);
  }
  return std::make_unique<kestra::tracker::MemorySwarmStore>(options.max_members);
}

// With --stats, the sink of the members' download statistics; false with
// why set when the database cannot be opened. A PostgreSQL statistics
// database without a password in the credentials may still get one from
// libpq's own PGPASSWORD or PGPASSFILE.
bool OpenStats(const Options& options, const kestra::tracker::Credentials& passwords,
               std::unique_ptr<kestra::tracker::StatsSink>& stats, std::string& why) {
  if (options.stats_path.empty()) return true;
  std::string error;
  stats = kestra::tracker::OpenStatsSink(options.stats_path, passwords.postgres_password, error);
  if (!stats) why = "--stats: " + error;
  return stats != nullptr;
}

// The waiting statistics rows go in together once a tick; a database that
// cannot take them costs the rows a wait, never the tracker.
class StatsWriter {
 public:
  explicit StatsWriter(kestra::tracker::StatsSink* stats) : stats_(stats) {}

  void OnTick(std::uint64_t now) {
    // After a failure the database is tried again once a second.
    if (stats_ && (stats_->error().empty() || now >= next_retry_)) {
      Write();
      if (!stats_->error().empty()) next_retry_ = now + 1000;
    }
  }

 private:
  void Write() {
    if (stats_->dropped() != dropped_told_) {
      std::printf("stats dropped %zu (%zu in all): more than %zu rows waiting\n", stats_->dropped() - dropped_told_,
                  stats_->dropped(), kestra::tracker::kMaxPendingRows);
      dropped_told_ = stats_->dropped();
    }
    std::size_t written = 0;
    if (stats_->pending() == 0) {
      // Nothing waits.
    } else if (stats_->Flush(&written)) {
      if (written > 0) std::printf("stats stored %zu\n", written);
    } else {
      std::printf("stats not written (%zu waiting, %zu dropped): %s\n", stats_->pending(), stats_->dropped(),
                  stats_->error().c_str());
    }
    std::fflush(stdout);
  }

  kestra::tracker::StatsSink* stats_;
  std::size_t dropped_told_ = 0;
  std::uint64_t next_retry_ = 0;
};

// The datagram loop, until a stop is requested. One turn: the waiting
// datagrams (a bounded number, so that the tick comes under a flood too)
// come in with few system calls, go to the store together, and their
// answers go out together. Once a tick: silent members are forgotten, the
// statistics written and the counters refreshed.
class DatagramLoop {
 public:
  DatagramLoop(const Options& options, pn::Socket& socket, kestra::tracker::TrackerServer& server,
               kestra::tracker::ISwarmStore& store, kestra::tracker::TrackerMetrics& metrics,
               kestra::tracker::StatsSink* stats)
      : options_(options),
        socket_(socket),
        server_(server),
        store_(store),
        metrics_(metrics),
        stats_(stats),
        stats_writer_(stats),
        idle_ms_(std::uint64_t{options.idle_seconds} * 1000),
        buffers_(kSlot * kestra::tracker::kDatagramsPerTurn),
        received_(kestra::tracker::kDatagramsPerTurn) {
    for (std::size_t i = 0; i < received_.size(); ++i) received_[i] = {buffers_.data() + i * kSlot, kSlot, 0, {}};
    turn_.reserve(kestra::tracker::kDatagramsPerTurn);
  }

  // false when the socket fails.
  bool Run() {
    std::uint64_t next_tick = NowMs() + kestra::tracker::kTickMs;
    while (!platform::console::StopRequested()) {
      const int ready = socket_.Wait(pn::kReadable, std::int64_t{kestra::tracker::kTickMs} * 1000);
      if (ready < 0) return false;
      const std::uint64_t now = NowMs();
      Turn(ready > 0, now);
      if (now >= next_tick) {
        Tick(now);
        next_tick = now + kestra::tracker::kTickMs;
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t kSlot = zelt::tracker_msg::kMaxTrackerDatagram + 1;

  void Turn(bool ready, std::uint64_t now) {
    turn_.clear();
    // An over-long datagram is cut to one byte more than allowed, which the
    // decoders refuse. A failure is taken as nothing waiting.
    const int taken = ready ? pn::ReceiveBatch(socket_, received_) : 0;
    for (int i = 0; i < taken; ++i) {
      const pn::Datagram& d = received_[static_cast<std::size_t>(i)];
      turn_.push_back({std::string_view(d.data, d.size), d.peer});
    }
    const auto asked = std::chrono::steady_clock::now();
    auto outcomes = server_.HandleBatch(turn_, now);
    // With a shared store a turn is one round trip (pipelined), which the
    // decoding around it hardly adds to.
    if (options_.store && !turn_.empty())
      metrics_.ObserveStoreRoundTrip(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    answers_.clear();
    for (auto& outcome : outcomes) {
      metrics_.CountDatagram(outcome);
      if (!options_.quiet && !outcome.line.empty()) {
        std::printf("%s%s\n", outcome.line.c_str(), outcome.dropped ? " dropped" : "");
        std::fflush(stdout);
      }
      if (outcome.stats && stats_) stats_->Append(std::move(*outcome.stats));
      for (auto& reply : outcome.replies)
        answers_.push_back({reply.datagram.data(), reply.datagram.size(), reply.datagram.size(), reply.to});
    }
    SendAnswers();
    if (auto notice = server_.StoreNotice(now)) PrintLine(*notice);
  }

  // The answers that the socket takes are counted sent; one it refuses is
  // counted failed, and the rest are tried after it.
  void SendAnswers() {
    for (std::size_t at = 0; at < answers_.size();) {
      const int sent = std::max(0, pn::SendBatch(socket_, std::span<const pn::Datagram>(answers_).subspan(at)));
      for (int i = 0; i < sent; ++i, ++at) metrics_.CountAnswer({answers_[at].data, answers_[at].size}, true);
      if (at < answers_.size()) {
        metrics_.CountAnswer({answers_[at].data, answers_[at].size}, false);
        ++at;
      }
    }
  }

  void Tick(std::uint64_t now) {
    server_.ForgetSilent(now, idle_ms_);
    stats_writer_.OnTick(now);
    metrics_.MarkLoopTurn(now);
    metrics_.SetStoreAvailable(store_.Problem().empty());
    if (auto counts = store_.CountAll()) {
      metrics_.SetMembers(counts->members);
      if (counts->swarms) metrics_.SetSwarms(*counts->swarms);
    }
    if (stats_) metrics_.SetStatsRows(stats_->pending(), stats_->dropped());
  }

  const Options& options_;
  pn::Socket& socket_;
  kestra::tracker::TrackerServer& server_;
  kestra::tracker::ISwarmStore& store_;
  kestra::tracker::TrackerMetrics& metrics_;
  kestra::tracker::StatsSink* stats_;
  StatsWriter stats_writer_;
  const std::uint64_t idle_ms_;
  std::vector<char> buffers_;
  std::vector<pn::Datagram> received_;
  std::vector<kestra::tracker::Datagram> turn_;
  std::vector<pn::Datagram> answers_;
};

// After SIGTERM or SIGINT: the waiting statistics rows are written first,
// and the last line says what became of them.
void Stop(kestra::tracker::TrackerMetrics& metrics, kestra::tracker::StatsSink* stats) {
  metrics.SetStopping();
  if (stats) {
    if (stats->pending() > 0) std::printf("stopping: writing %zu waiting statistics rows\n", stats->pending());
    std::fflush(stdout);
    const auto report = kestra::tracker::WriteWaitingRows(*stats, NowMs);
    std::printf("stopped: statistics rows written %zu, not written %zu, dropped before %zu%s%s\n", report.written,
                report.left, report.dropped, report.left > 0 ? ": " : "", report.left > 0 ? stats->error().c_str() : "");
  } else {
    std::printf("stopped\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto code = kestra::cli::StandardOption(kProgram, argc, argv)) return *code;
  if (argc >= 2 && std::string_view(argv[1]) == "report") {
    return kestra::tracker::RunReportCommand(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::string why;
  const auto options = Parse(argc, argv, why);
  if (!options) return kestra::cli::BadArgument(kProgram, why);
  const auto passwords = LoadPasswords(*options);
  if (!passwords) return 1;

  pn::Socket socket;
  if (!Bind(*options, socket)) return 1;
  kestra::tracker::TrackerMetrics metrics;
  kestra::tracker::MetricsServer metrics_server(metrics, NowMs);
  if (!StartMetrics(*options, metrics_server)) return 1;
  std::fflush(stdout);
  platform::console::WatchStopRequests();

  std::mt19937 engine(std::random_device{}());
  const std::unique_ptr<kestra::tracker::ISwarmStore> store = OpenStore(*options, *passwords);
  kestra::tracker::TrackerServer server(
      *store, [&engine] { return static_cast<std::uint32_t>(engine()); }, {}, options->limits);
  // The line per datagram costs more than the datagram: not even built.
  server.set_lines(!options->quiet);
  std::unique_ptr<kestra::tracker::StatsSink> stats;
  if (!OpenStats(*options, *passwords, stats, why)) return kestra::cli::BadArgument(kProgram, why);

  DatagramLoop loop(*options, socket, server, *store, metrics, stats.get());
  if (!loop.Run()) return 1;
  Stop(metrics, stats.get());
  return 0;
}
