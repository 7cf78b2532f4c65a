// Patch day in discrete events: N players fetch one task at once from a CDN
// of capped egress and from each other, with no sockets and no threads.
//
// What is real: each player runs the core's own BlockScheduler for its
// download, asked as the core's HTTP threads and peer links ask it (runs
// taken, reached block by block, cut, given back; a peer link's picks,
// bitmaps, completion broadcasts, deliveries, silences and drops); the
// tracker's peer pick (downloader/p2p/peer_pick.h) chooses whom a player
// connects to; the message sizes are those of peer_messages.h and
// tracker_messages.h; the core's bounds (HTTP threads, blocks per run,
// requests in flight, request time-outs) are its own constants; the HTTP
// threads and the link limit are its defaults unless set.
//
// The link model, kept small:
//  - The CDN's whole egress C is shared equally by the connections that are
//    sending (processor sharing, exact between events). A request's first
//    byte comes one CDN round trip after it is sent.
//  - A player uploads u bytes/s: its links' waiting requests are served one
//    block at a time, the links in turn. A block reaches the asker one
//    peer latency after its last byte left; a player's download limit d
//    caps the sum of what it receives from peers (a reservation of its
//    downstream, in the order the blocks are sent).
//  - Small messages (requests, bitmaps, broadcasts, handshakes) cost one
//    peer latency each and no bandwidth; tracker datagrams one tracker
//    latency each way. The datagrams the tracker receives are counted
//    (logins, peer requests, heartbeats, percent reports, statistics, hole
//    punch requests, logouts); it answers logins, peer requests and hole
//    punches with one datagram each.
//  - A connect to a player behind NAT times out (the core's connect
//    time-out), and then asks the tracker for a hole punch: the NATed
//    player connects back. Two NATed players never connect. A full player
//    refuses at once; a departed one is gone (the connect times out).
//  - Links are lost at a rate (exponential lifetimes); players leave at
//    once after completion, or after a sharing countdown, or never.
//  - The core's ticks: request scheduling and connects run on a tick of
//    tick_ms after what may allow them (and again on the next tick when
//    the scheduler turned a link's ask down by chance, as the core's tick
//    asks again); an idle HTTP thread looks again
//    after http_idle_ms (the core's idle wait), and only when something the
//    scheduler reads has changed since its last look.
//
// Left out: TCP (slow start, loss, the window on long links), the HTTP
// response header and frame bytes on the CDN side, CPU and disk time,
// partial blocks (a block counts when its last byte arrived), upload
// sharing by bytes instead of by blocks, corrupt or lying peers, the
// tracker's own limits (it answers every datagram), priority segments, the
// peer guard's connect pacing and per-address limits, BUSY answers, bytes
// in flight when an HTTP request ends early (none are counted), and the
// evictions an accepting core makes when full (it refuses instead).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace kestra::patchday {

struct SimConfig {
  std::uint32_t players = 8;
  std::uint64_t task_bytes = 32ull << 20;
  std::uint32_t block_bytes = 256u << 10;
  double cdn_bytes_per_s = 2e6;        // C: the CDN's whole egress
  double upload_bytes_per_s = 1024e3;  // u: each player's upload
  double download_bytes_per_s = 0;     // d: each player's download limit; 0 = none
  // Bytes the CDN sends at most (a block is admitted only while its bytes
  // fit); 0 = no bound.
  std::uint64_t cdn_max_bytes = 0;
  double peer_latency_s = 0.001;     // one way, per peer link
  double cdn_latency_s = 0.001;      // one way, player to CDN
  double tracker_latency_s = 0.001;  // one way, player to tracker
  double nat_share = 0;              // players behind NAT
  double link_loss_per_s = 0;        // each link is lost at this rate
  // Players start uniformly within [0, arrival_spread_s) (flash).
  double arrival_spread_s = 1.0;
  // A completed player leaves at once with this chance, else after the
  // sharing countdown (infinite: never).
  double leave_at_once_share = 0;
  double share_countdown_s = std::numeric_limits<double>::infinity();
  std::uint32_t http_threads = 4;
  std::uint32_t link_limit = 256;  // the core's default (Parameters::max_download_num)
  std::uint32_t http_idle_ms = 100;
  std::uint32_t tick_ms = 10;
  std::uint64_t seed = 1;
  double deadline_s = 1e6;  // simulated time after which the run stops
  // Per player, overriding the draws above when not empty (tests).
  std::vector<double> join_at;
  std::vector<bool> nat;
  std::vector<double> leave_after;  // after completion; infinity = never
  std::vector<std::uint32_t> http_begin;  // the HTTP begin block; else drawn
  bool record_links = false;        // keep each link formed (tests)
  bool trace = false;  // a line per simulated second on standard error
};

struct SimResult {
  std::vector<double> done_at;  // per player; negative: not complete
  std::uint64_t cdn_bytes = 0;     // sent by the CDN, partial blocks included
  std::uint64_t peer_bytes = 0;    // block bytes players delivered to players
  std::vector<std::uint64_t> peer_bytes_to;  // per receiving player
  std::uint64_t wasted_bytes = 0;  // peer copies of blocks the receiver had already
  std::uint64_t cdn_wasted_bytes = 0;  // CDN copies of blocks the receiver had already
  std::uint64_t tracker_datagrams = 0;  // received by the tracker
  double tracker_peak_per_s = 0;   // the busiest second
  std::uint32_t cdn_peak_connections = 0;
  std::uint64_t links_formed = 0, links_lost = 0, links_timed_out = 0;
  std::uint64_t holepunches = 0;
  std::uint64_t events = 0;
  double end_s = 0;  // simulated time of the last event handled
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;  // record_links only
  bool all_done() const;
  double first() const;
  double last() const;
  double percentile(double fraction) const;  // nearest rank over completions
};

// max(F / C, F / d, N * F / (C + N * u)): no schedule finishes everyone
// earlier in this link model.
double TMin(const SimConfig& config);

// Runs the swarm until every player is complete or the deadline passes.
// each_second (optional) is called once per simulated second with the
// simulated time and the players present (a program measures its memory
// there).
SimResult RunSwarm(const SimConfig& config,
                   const std::function<void(double now, std::uint32_t present)>& each_second = {});

}  // namespace kestra::patchday
