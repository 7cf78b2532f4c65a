// kestra-bench-patchday-sim: one simulated patch day (see swarm_sim.h).
//
//   kestra-bench-patchday-sim --players N --task-mib F --block-kib B
//       --cdn-mbps C --upload-kbps U [--download-mbps D] [--nat SHARE]
//       [--latency-ms L] [--cdn-latency-ms L] [--tracker-latency-ms L]
//       [--loss-per-hour R] [--spread-s S] [--leave-at-once SHARE]
//       [--countdown-s S] [--http-idle-ms MS] [--tick-ms MS] [--seed S]
//       [--threads HTTP_THREADS] [--links LINK_LIMIT] [--trace 1]
//   kestra-bench-patchday-sim --measure-scheduler 1 --task-mib F --block-kib B
//       (the heap of one BlockScheduler with 0, 10, 50 and 256 peers)
//
// MB = 10^6 bytes; U is in kB/s of 1024 bytes, as the core's -UploadLimit.
// Prints one line
//   SIM n=N first=S p50=S p90=S last=S t_min=S ratio=LAST/T_MIN no_peers=S cdn_over_f=X share=X ...
// with the CDN's and the tracker's load, the wall time and the heap per player.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench/patchday/sim/sim_store.h"
#include "bench/patchday/sim/swarm_sim.h"
#include "downloader/net/block_scheduler.h"

namespace {

std::size_t HeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The heap one BlockScheduler holds for a task of `blocks` blocks, with
// `peers` peer links that each announced half of the blocks and one HTTP
// run of ten blocks: measured over many instances.
double SchedulerBytes(std::uint32_t blocks, std::uint32_t peers) {
  constexpr int kInstances = 2000;
  std::vector<std::unique_ptr<kestra::patchday::SimStore>> stores;
  for (int i = 0; i < kInstances; ++i) {
    stores.push_back(std::make_unique<kestra::patchday::SimStore>(blocks, std::uint64_t{blocks} << 20, 1u << 20));
  }
  std::vector<std::unique_ptr<zelt::BlockScheduler>> schedulers;
  const std::size_t before = HeapBytes();
  for (int i = 0; i < kInstances; ++i) {
    auto s = std::make_unique<zelt::BlockScheduler>(*stores[i], static_cast<std::uint32_t>(i));
    s->PickHttpRun(s->NewSource(), 0, true, 10);
    for (std::uint32_t p = 0; p < peers; ++p) {
      const zelt::SourceId peer = s->NewSource();
      for (std::uint32_t b = (p % 2); b < blocks; b += 2) s->PeerHas(peer, 0, b);
      s->PeerDelivered(peer);
    }
    schedulers.push_back(std::move(s));
  }
  return static_cast<double>(HeapBytes() - before) / kInstances;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, double> arg = {
      {"players", 8},         {"task-mib", 32},        {"block-kib", 256},     {"cdn-mbps", 2},
      {"upload-kbps", 1000},  {"download-mbps", 0},    {"nat", 0},             {"latency-ms", 1},
      {"cdn-latency-ms", 1},  {"tracker-latency-ms", 1}, {"loss-per-hour", 0}, {"spread-s", 1},
      {"leave-at-once", 0},   {"countdown-s", -1},     {"http-idle-ms", 100},  {"tick-ms", 10},
      {"seed", 1},            {"threads", 4},          {"deadline-s", 1e6},
      {"measure-scheduler", 0}, {"links", 256},        {"trace", 0},
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || arg.count(key.substr(2)) == 0) {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
    arg[key.substr(2)] = std::atof(argv[i + 1]);
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "options come in pairs: --name value\n");
    return 2;
  }
  if (arg["measure-scheduler"] != 0) {
    const auto blocks = static_cast<std::uint32_t>(arg["task-mib"] * 1024 / arg["block-kib"]);
    for (std::uint32_t peers : {0u, 10u, 50u, 256u}) {
      std::printf("SCHEDULER blocks=%u peers=%u bytes_per_instance=%.0f\n", blocks, peers, SchedulerBytes(blocks, peers));
    }
    return 0;
  }
  kestra::patchday::SimConfig c;
  c.players = static_cast<std::uint32_t>(arg["players"]);
  c.task_bytes = static_cast<std::uint64_t>(arg["task-mib"] * (1 << 20));
  c.block_bytes = static_cast<std::uint32_t>(arg["block-kib"] * 1024);
  c.cdn_bytes_per_s = arg["cdn-mbps"] * 1e6;
  c.upload_bytes_per_s = arg["upload-kbps"] * 1024;
  c.download_bytes_per_s = arg["download-mbps"] * 1e6;
  c.nat_share = arg["nat"];
  c.peer_latency_s = arg["latency-ms"] / 1000;
  c.cdn_latency_s = arg["cdn-latency-ms"] / 1000;
  c.tracker_latency_s = arg["tracker-latency-ms"] / 1000;
  c.link_loss_per_s = arg["loss-per-hour"] / 3600;
  c.arrival_spread_s = arg["spread-s"];
  c.leave_at_once_share = arg["leave-at-once"];
  c.share_countdown_s = arg["countdown-s"] < 0 ? std::numeric_limits<double>::infinity() : arg["countdown-s"];
  c.http_idle_ms = static_cast<std::uint32_t>(arg["http-idle-ms"]);
  c.tick_ms = static_cast<std::uint32_t>(arg["tick-ms"]);
  c.seed = static_cast<std::uint64_t>(arg["seed"]);
  c.http_threads = static_cast<std::uint32_t>(arg["threads"]);
  c.link_limit = static_cast<std::uint32_t>(arg["links"]);
  c.deadline_s = arg["deadline-s"];
  c.trace = arg["trace"] != 0;

  const std::size_t heap0 = HeapBytes();
  std::size_t peak = 0;
  std::uint32_t peak_present = 0;
  const auto wall0 = std::chrono::steady_clock::now();
  auto wall = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(); };
  const auto each_second = [&](double now, std::uint32_t present) {
    // mallinfo2 walks the arenas: every tenth second is enough.
    if (static_cast<long>(now) % 10 != 0) return;
    const std::size_t heap = HeapBytes();
    if (heap > peak) {
      peak = heap;
      peak_present = present;
    }
    if (static_cast<long>(now) % 60 == 0) {
      std::fprintf(stderr, "  simulated %.0f s, %u players present, wall %.0f s, heap %.0f MB\n", now, present, wall(),
                   static_cast<double>(heap) / 1e6);
    }
  };
  kestra::patchday::SimResult r;
  try {
    r = kestra::patchday::RunSwarm(c, each_second);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  const double seconds = wall();
  const double f = static_cast<double>(c.task_bytes);
  const double n = c.players;
  const double t_min = kestra::patchday::TMin(c);
  const double last = r.last();
  const double per_player = peak_present == 0 ? 0 : static_cast<double>(peak - std::min(peak, heap0)) / peak_present;
  std::printf(
      "SIM n=%u complete=%d first=%.2f p50=%.2f p90=%.2f last=%.2f t_min=%.2f ratio=%.3f no_peers=%.2f "
      "cdn_over_f=%.3f share=%.3f wasted_over_f=%.3f cdn_wasted_over_f=%.3f cdn_mbps=%.2f cdn_peak_connections=%u tracker_dps=%.1f "
      "tracker_peak_dps=%.0f links=%llu lost=%llu timed_out=%llu holepunches=%llu events=%llu wall_s=%.1f "
      "bytes_per_player=%.0f\n",
      c.players, r.all_done() ? 1 : 0, r.first(), r.percentile(0.5), r.percentile(0.9), last, t_min,
      last > 0 ? last / t_min : -1.0, n * f / c.cdn_bytes_per_s, static_cast<double>(r.cdn_bytes) / f,
      static_cast<double>(r.peer_bytes - r.wasted_bytes) / (n * f), static_cast<double>(r.wasted_bytes) / f, static_cast<double>(r.cdn_wasted_bytes) / f,
      last > 0 ? static_cast<double>(r.cdn_bytes) / last / 1e6 : 0.0, r.cdn_peak_connections,
      last > 0 ? static_cast<double>(r.tracker_datagrams) / last : 0.0, r.tracker_peak_per_s,
      static_cast<unsigned long long>(r.links_formed), static_cast<unsigned long long>(r.links_lost),
      static_cast<unsigned long long>(r.links_timed_out), static_cast<unsigned long long>(r.holepunches),
      static_cast<unsigned long long>(r.events), seconds, per_player);
  return r.all_done() ? 0 : 1;
}
