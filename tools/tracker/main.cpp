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

}  // namespace

int main(int argc, char** argv) {
  if (auto code = kestra::cli::StandardOption(kProgram, argc, argv)) return *code;
  if (argc >= 2 && std::string_view(argv[1]) == "report") {
    return kestra::tracker::RunReportCommand(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::string why;
  auto options = Parse(argc, argv, why);
  if (!options) return kestra::cli::BadArgument(kProgram, why);
  const auto loaded = kestra::tracker::LoadCredentials(options->credentials_path, kestra::tracker::ProcessEnvironment);
  if (!loaded.credentials) {
    std::fprintf(stderr, "kestra-tracker: credentials: %s\n", loaded.error.c_str());
    return 1;
  }
  // For the store and the statistics database that take a password.
  const kestra::tracker::Credentials passwords = *loaded.credentials;
  pn::Socket socket;
  if (!socket.OpenUdp() || (options->reuse_port && !socket.SetReusePort(true)) || !socket.SetNonBlocking(true) ||
      !socket.Bind(pn::Address{options->ip, options->port})) {
    std::fprintf(stderr, "kestra-tracker: cannot bind %s:%u\n", pn::Address{options->ip, 0}.IpText().c_str(),
                 static_cast<unsigned>(options->port));
    return 1;
  }
  // A smaller buffer than asked only costs datagrams in a burst.
  (void)socket.SetReceiveBuffer(kestra::tracker::kReceiveBufferBytes);
  const auto local = socket.LocalAddress();
  std::printf("listening on %s\n", local ? local->ToString().c_str() : "?");
  kestra::tracker::TrackerMetrics metrics;
  kestra::tracker::MetricsServer metrics_server(metrics, NowMs);
  if (options->metrics) {
    if (!metrics_server.Start(*options->metrics)) {
      std::fprintf(stderr, "kestra-tracker: cannot serve metrics on %s\n", options->metrics->ToString().c_str());
      return 1;
    }
    std::printf("metrics on %s\n", metrics_server.address() ? metrics_server.address()->ToString().c_str() : "?");
  }
  std::fflush(stdout);
  platform::console::WatchStopRequests();

  std::mt19937 engine(std::random_device{}());
  std::unique_ptr<kestra::tracker::ISwarmStore> store;
  if (options->store) {
    store = std::make_unique<kestra::tracker::RedisSwarmStore>(*options->store, passwords.redis_password,
                                                               options->max_members);
  } else {
    store = std::make_unique<kestra::tracker::MemorySwarmStore>(options->max_members);
  }
  kestra::tracker::TrackerServer server(
      *store, [&engine] { return static_cast<std::uint32_t>(engine()); }, {}, options->limits);
  // The line per datagram costs more than the datagram: not even built.
  server.set_lines(!options->quiet);
  // A PostgreSQL statistics database without a password in the credentials
  // may still get one from libpq's own PGPASSWORD or PGPASSFILE.
  std::unique_ptr<kestra::tracker::StatsSink> stats;
  if (!options->stats_path.empty()) {
    std::string error;
    stats = kestra::tracker::OpenStatsSink(options->stats_path, passwords.postgres_password, error);
    if (!stats) return kestra::cli::BadArgument(kProgram, "--stats: " + error);
  }
  // The waiting rows go in together once a tick; a database that cannot
  // take them costs the rows a wait, never the tracker.
  std::size_t dropped_told = 0;
  auto write_stats = [&stats, &dropped_told] {
    if (!stats) return;
    if (stats->dropped() != dropped_told) {
      std::printf("stats dropped %zu (%zu in all): more than %zu rows waiting\n", stats->dropped() - dropped_told,
                  stats->dropped(), kestra::tracker::kMaxPendingRows);
      dropped_told = stats->dropped();
    }
    std::size_t written = 0;
    if (stats->pending() == 0) {
      // Nothing waits.
    } else if (stats->Flush(&written)) {
      if (written > 0) std::printf("stats stored %zu\n", written);
    } else {
      std::printf("stats not written (%zu waiting, %zu dropped): %s\n", stats->pending(), stats->dropped(),
                  stats->error().c_str());
    }
    std::fflush(stdout);
  };
  const std::uint64_t idle_ms = std::uint64_t{options->idle_seconds} * 1000;
  std::uint64_t next_tick = NowMs() + kestra::tracker::kTickMs;
  std::uint64_t next_stats_retry = 0;

  // One turn: the waiting datagrams (a bounded number, so that the tick
  // below comes under a flood too) come in with few system calls, go to the
  // store together, and their answers go out together.
  constexpr std::size_t kSlot = zelt::tracker_msg::kMaxTrackerDatagram + 1;
  std::vector<char> buffers(kSlot * kestra::tracker::kDatagramsPerTurn);
  std::vector<pn::Datagram> received(kestra::tracker::kDatagramsPerTurn);
  for (std::size_t i = 0; i < received.size(); ++i) received[i] = {buffers.data() + i * kSlot, kSlot, 0, {}};
  std::vector<kestra::tracker::Datagram> turn;
  turn.reserve(kestra::tracker::kDatagramsPerTurn);
  std::vector<pn::Datagram> answers;
  while (!platform::console::StopRequested()) {
    const int ready = socket.Wait(pn::kReadable, std::int64_t{kestra::tracker::kTickMs} * 1000);
    if (ready < 0) return 1;
    const std::uint64_t now = NowMs();
    turn.clear();
    // An over-long datagram is cut to one byte more than allowed, which the
    // decoders refuse. A failure is taken as nothing waiting.
    const int taken = ready > 0 ? pn::ReceiveBatch(socket, received) : 0;
    for (int i = 0; i < taken; ++i) {
      const pn::Datagram& d = received[static_cast<std::size_t>(i)];
      turn.push_back({std::string_view(d.data, d.size), d.peer});
    }
    const auto asked = std::chrono::steady_clock::now();
    auto outcomes = server.HandleBatch(turn, now);
    // With a shared store a turn is one round trip (pipelined), which the
    // decoding around it hardly adds to.
    if (options->store && !turn.empty())
      metrics.ObserveStoreRoundTrip(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
    answers.clear();
    for (auto& outcome : outcomes) {
      metrics.CountDatagram(outcome);
      if (!options->quiet && !outcome.line.empty()) {
        std::printf("%s%s\n", outcome.line.c_str(), outcome.dropped ? " dropped" : "");
        std::fflush(stdout);
      }
      if (outcome.stats && stats) stats->Append(std::move(*outcome.stats));
      for (auto& reply : outcome.replies)
        answers.push_back({reply.datagram.data(), reply.datagram.size(), reply.datagram.size(), reply.to});
    }
    // The answers that the socket takes are counted sent; one it refuses is
    // counted failed, and the rest are tried after it.
    for (std::size_t at = 0; at < answers.size();) {
      const int sent = std::max(0, pn::SendBatch(socket, std::span<const pn::Datagram>(answers).subspan(at)));
      for (int i = 0; i < sent; ++i, ++at) metrics.CountAnswer({answers[at].data, answers[at].size}, true);
      if (at < answers.size()) {
        metrics.CountAnswer({answers[at].data, answers[at].size}, false);
        ++at;
      }
    }
    if (auto notice = server.StoreNotice(now)) PrintLine(*notice);
    if (now >= next_tick) {
      server.ForgetSilent(now, idle_ms);
      // After a failure the database is tried again once a second.
      if (stats && (stats->error().empty() || now >= next_stats_retry)) {
        write_stats();
        if (!stats->error().empty()) next_stats_retry = now + 1000;
      }
      metrics.MarkLoopTurn(now);
      metrics.SetStoreAvailable(store->Problem().empty());
      if (auto counts = store->CountAll()) {
        metrics.SetMembers(counts->members);
        if (counts->swarms) metrics.SetSwarms(*counts->swarms);
      }
      if (stats) metrics.SetStatsRows(stats->pending(), stats->dropped());
      next_tick = now + kestra::tracker::kTickMs;
    }
  }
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
  return 0;
}
