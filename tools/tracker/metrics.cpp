/*
 * Turns what the datagram loop reports into relaxed atomic counters, and renders them and the
 * health state for the HTTP thread. Message types map to fixed slots by a linear search over
 * kReceivedTypes or kAnswerTypes, and the slot just past the list holds every other type. Render
 * walks the families in a fixed order through Exposition, which formats each line into a bounded
 * buffer. The histogram's buckets are stored separately and summed into cumulative counts only
 * while rendering. Each value is loaded on its own, so one page may mix values read at slightly
 * different moments.
 */
#include "tools/tracker/metrics.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace kestra::tracker {
namespace {

// Every counter stands alone and no reader depends on seeing one value before another, so no
// ordering stronger than relaxed is asked for.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Gives the index of type in the list, or N when it is absent; the counter arrays have N + 1
// entries. Example: a type missing from the seven kReceivedTypes gives slot 7.
template <std::size_t N>
std::size_t SlotOf(const std::array<std::uint32_t, N>& types, std::uint32_t type) {
  for (std::size_t i = 0; i < N; ++i)
    if (types[i] == type) return i;
  return N;  // "other"
}

// Slot N, the one SlotOf gives for an unlisted type, is labelled "other".
template <std::size_t N>
const char* LabelOf(const std::array<std::uint32_t, N>& types, std::size_t slot) {
  return slot < N ? TypeName(types[slot]) : "other";
}

// The text exposition format, one family at a time.
class Exposition {
 public:
  // Each family gets its HELP and TYPE lines before its samples.
  void Family(const char* name, const char* type, const char* help) {
    Line("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  }
  void Sample(const char* name, std::uint64_t value) { Line("%s %" PRIu64 "\n", name, value); }
  // Label values come only from TypeName, DropReasonName or "other", so they are written as given.
  void Sample(const char* name, const char* label, const char* label_value, std::uint64_t value) {
    Line("%s{%s=\"%s\"} %" PRIu64 "\n", name, label, label_value, value);
  }
  // Moves the text out; Render calls it once, as its last step.
  std::string Take() { return std::move(text_); }

  template <typename... Args>
  void Line(const char* format, Args... args) {
    char line[256];
    // snprintf returns the length it would have needed. When that is 256 or more, only the 255
    // bytes that fit are appended; a negative return appends nothing. Example: n = 300 appends 255
    // bytes.
    const int n = std::snprintf(line, sizeof line, format, args...);
    if (n > 0) text_.append(line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
  }

 private:
  std::string text_;
};

}  // namespace

void TrackerMetrics::CountDatagram(const Outcome& outcome) {
  received_[SlotOf(kReceivedTypes, outcome.type)].fetch_add(1, kRelaxed);
  if (outcome.dropped) {
    const auto reason = static_cast<std::size_t>(outcome.reason);
    // A reason at or beyond kDropReasons is counted in slot 0, together with reason 0, and Render
    // never prints slot 0.
    dropped_[reason < kDropReasons ? reason : 0].fetch_add(1, kRelaxed);
  }
}

void TrackerMetrics::CountAnswer(std::string_view datagram, bool sent) {
  const auto header = zelt::tracker_msg::DecodeHeader(datagram);
  // An answer whose header does not decode is looked up as type 0.
  const std::size_t slot = SlotOf(kAnswerTypes, header ? header->type : 0);
  (sent ? answered_ : answer_failed_)[slot].fetch_add(1, kRelaxed);
}

void TrackerMetrics::SetSwarms(std::uint64_t swarms) {
  swarms_.store(swarms, kRelaxed);
  // The flag is only ever set, never cleared, so once a store has reported swarms the gauge stays
  // in Render.
  swarms_known_.store(true, kRelaxed);
}

void TrackerMetrics::ObserveStoreRoundTrip(double seconds) {
  // NaN fails every comparison, so the negated test catches it along with negatives.
  if (!(seconds >= 0)) seconds = 0;  // NaN and negatives: a clock that went back
  std::size_t bucket = 0;
  while (bucket < kRoundTripBounds.size() && seconds > kRoundTripBounds[bucket]) ++bucket;
  round_trip_buckets_[bucket].fetch_add(1, kRelaxed);
  // An hour bounds one observation, so the sum cannot wrap in centuries.
  const double nanoseconds = std::fmin(seconds, 3600.0) * 1e9;
  // Example: 0.0003 s adds 300000 ns.
  round_trip_nanoseconds_.fetch_add(static_cast<std::uint64_t>(std::llround(nanoseconds)), kRelaxed);
}

// Both are snapshots of the sink's own totals, so they are stored rather than added.
void TrackerMetrics::SetStatsRows(std::uint64_t waiting, std::uint64_t dropped) {
  stats_waiting_.store(waiting, kRelaxed);
  stats_dropped_.store(dropped, kRelaxed);
}

// Checked in order: stopping, then the store, then a stall. A last turn of 0 means no tick yet,
// and a now_ms at or before last is not taken as a stall.
Health TrackerMetrics::HealthAt(std::uint64_t now_ms) const {
  if (stopping_.load(kRelaxed)) return {false, "stopping"};
  if (!store_available_.load(kRelaxed)) return {false, "store unavailable"};
  const std::uint64_t last = last_turn_ms_.load(kRelaxed);
  if (last != 0 && now_ms > last && now_ms - last > kLoopStallMs)
    return {false, "datagram loop stalled for " + std::to_string(now_ms - last) + " ms"};
  return {};
}

std::string TrackerMetrics::Render() const {
  Exposition out;
  out.Family("kestra_tracker_datagrams_received_total", "counter", "Datagrams received, by message type.");
  for (std::size_t i = 0; i < received_.size(); ++i)
    out.Sample("kestra_tracker_datagrams_received_total", "type", LabelOf(kReceivedTypes, i), received_[i].load(kRelaxed));
  out.Family("kestra_tracker_datagrams_dropped_total", "counter",
             "Datagrams that had no effect, by reason.");
  // Starts at 1, leaving out slot 0.
  for (std::size_t i = 1; i < kDropReasons; ++i)
    out.Sample("kestra_tracker_datagrams_dropped_total", "reason", DropReasonName(static_cast<DropReason>(i)),
               dropped_[i].load(kRelaxed));
  out.Family("kestra_tracker_answers_sent_total", "counter", "Answers sent, by message type.");
  for (std::size_t i = 0; i < answered_.size(); ++i)
    out.Sample("kestra_tracker_answers_sent_total", "type", LabelOf(kAnswerTypes, i), answered_[i].load(kRelaxed));
  out.Family("kestra_tracker_answers_failed_total", "counter",
             "Answers the system did not take, by message type.");
  for (std::size_t i = 0; i < answer_failed_.size(); ++i)
    out.Sample("kestra_tracker_answers_failed_total", "type", LabelOf(kAnswerTypes, i),
               answer_failed_[i].load(kRelaxed));
  out.Family("kestra_tracker_members", "gauge", "Members kept.");
  out.Sample("kestra_tracker_members", members_.load(kRelaxed));
  // The swarms family is left out entirely until SetSwarms has been called.
  if (swarms_known_.load(kRelaxed)) {
    out.Family("kestra_tracker_swarms", "gauge", "Swarms with at least one member.");
    out.Sample("kestra_tracker_swarms", swarms_.load(kRelaxed));
  }

  const char* rtt = "kestra_tracker_store_round_trip_seconds";
  out.Family(rtt, "histogram", "Time of one round trip to the swarm store.");
  // Example: bucket counts 2, 0, 1 and then zeros, with 3 in the extra bucket, print le=0.0001 as
  // 2, le=0.00025 as 2, le=0.0005 as 3 and up to le=1 as 3, then +Inf as 6 and _count as 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kRoundTripBounds.size(); ++i) {
    cumulative += round_trip_buckets_[i].load(kRelaxed);
    // %g prints 0.00025 as written and 1.0 as "1".
    out.Line("%s_bucket{le=\"%g\"} %" PRIu64 "\n", rtt, kRoundTripBounds[i], cumulative);
  }
  cumulative += round_trip_buckets_.back().load(kRelaxed);
  out.Line("%s_bucket{le=\"+Inf\"} %" PRIu64 "\n", rtt, cumulative);
  // The nanosecond sum is turned back into seconds, keeping nine decimals.
  out.Line("%s_sum %.9f\n", rtt, static_cast<double>(round_trip_nanoseconds_.load(kRelaxed)) / 1e9);
  out.Line("%s_count %" PRIu64 "\n", rtt, cumulative);

  out.Family("kestra_tracker_stats_rows_waiting", "gauge", "Download statistics rows waiting to be written.");
  out.Sample("kestra_tracker_stats_rows_waiting", stats_waiting_.load(kRelaxed));
  out.Family("kestra_tracker_stats_rows_dropped_total", "counter",
             "Download statistics rows dropped because too many were waiting.");
  out.Sample("kestra_tracker_stats_rows_dropped_total", stats_dropped_.load(kRelaxed));
  return out.Take();
}

}  // namespace kestra::tracker
