// The peer guard driven by a clock the test owns: strikes that add up,
// decay and refuse an IP for a while; paced and forgotten connection
// attempts; the per-IP link limit with our own address exempt; and the
// budget of partial frames.
#include "downloader/p2p/peer_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelt {
namespace {

constexpr std::uint32_t kIp = 0x7F000002;     // 127.0.0.2
constexpr std::uint32_t kOther = 0x7F000003;  // 127.0.0.3
constexpr std::uint32_t kOwn = 0x7F000001;    // 127.0.0.1

// Small round limits so each case below reads as arithmetic: the threshold of 8 is reached by one
// corrupt block (8), by two stalled requests (2×4), or by four refused-request or no-handshake
// strikes (4×2) that arrive before decay lowers the sum.
PeerGuardLimits Limits() {
  PeerGuardLimits l;
  l.strike_threshold = 8;
  l.strike_decay_ms = 1000;
  l.refuse_ms = 60000;
  l.weight_corrupt = 8;
  l.weight_refused_requests = 2;
  l.weight_stalled = 4;
  l.weight_no_handshake = 2;
  l.connect_retry_ms = 30000;
  l.connect_failures_to_forget = 3;
  l.forget_ms = 600000;
  l.links_per_ip = 4;
  return l;
}

// Strikes given at the listed times (ms): is the IP refused after the last,
// and how many of them did it take?
TEST(PeerGuard, StrikesAddUpDecayAndRefuse) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, Strike>> strikes;
    bool refused;
  };
  const Case cases[] = {
      {"one corrupt block", {{0, Strike::kCorruptBlock}}, true},
      {"three refusing links", {{0, Strike::kRefusedRequests}, {1, Strike::kRefusedRequests},
                                {2, Strike::kRefusedRequests}}, false},
      {"four refusing links at once", {{0, Strike::kRefusedRequests}, {0, Strike::kRefusedRequests},
                                       {0, Strike::kRefusedRequests}, {0, Strike::kRefusedRequests}}, true},
      {"four refusing links, a second apart (decay)", {{0, Strike::kRefusedRequests}, {1000, Strike::kRefusedRequests},
                                                       {2000, Strike::kRefusedRequests},
                                                       {3000, Strike::kRefusedRequests}}, false},
      {"two stalled requests", {{0, Strike::kStalledRequest}, {0, Strike::kStalledRequest}}, true},
      {"handshakes missed, slowly", {{0, Strike::kNoHandshake}, {5000, Strike::kNoHandshake},
                                     {10000, Strike::kNoHandshake}, {15000, Strike::kNoHandshake}}, false},
      {"handshakes missed, fast", {{0, Strike::kNoHandshake}, {0, Strike::kNoHandshake},
                                   {0, Strike::kNoHandshake}, {0, Strike::kNoHandshake}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh guard for each case, so points from an earlier case never carry over; the refusal is
    // checked at the time of the last strike.
    PeerGuard guard(Limits());
    std::uint32_t last = 0;
    for (const auto& [at, why] : c.strikes) {
      guard.AddStrike(kIp, why, at);
      last = at;
    }
    EXPECT_EQ(guard.IsRefused(kIp, last), c.refused);
    EXPECT_FALSE(guard.IsRefused(kOther, last)) << "another IP is not touched";
  }
}

TEST(PeerGuard, OurOwnAddressIsNeverRefused) {
  PeerGuard guard(Limits());
  guard.set_own_ip(kOwn);
  // The own address gets no refusal even from a corrupt block, which refuses kIp at once on the
  // next line; AddStrike returns true only when the strike newly refuses.
  EXPECT_FALSE(guard.AddStrike(kOwn, Strike::kCorruptBlock, 0));
  EXPECT_FALSE(guard.IsRefused(kOwn, 0));
  EXPECT_TRUE(guard.AddStrike(kIp, Strike::kCorruptBlock, 0));
}

TEST(PeerGuard, ARefusalLastsItsTimeThenTheIpStartsOver) {
  PeerGuard guard(Limits());
  // 4096 ms before the 32-bit tick count wraps, so t0 + 60000 is a small number and the refusal's
  // end has to be measured across the wrap.
  const std::uint32_t t0 = 0xFFFFF000u;  // across the wrap of the tick count
  EXPECT_TRUE(guard.AddStrike(kIp, Strike::kCorruptBlock, t0)) << "newly refused";
  EXPECT_FALSE(guard.AddStrike(kIp, Strike::kCorruptBlock, t0 + 10)) << "already refused";
  // Refused for exactly refuse_ms: still refused at 59999 ms, free at 60000.
  EXPECT_TRUE(guard.IsRefused(kIp, t0 + 59999));
  EXPECT_FALSE(guard.IsRefused(kIp, t0 + 60000));
  // By then the points have decayed: one refusing link does not refuse again.
  EXPECT_EQ(guard.Points(kIp, t0 + 60000), 0u);
  EXPECT_FALSE(guard.AddStrike(kIp, Strike::kRefusedRequests, t0 + 60000));
  EXPECT_FALSE(guard.IsRefused(kIp, t0 + 60000));
}

TEST(PeerGuard, LinksPerIpWithOurOwnAddressExempt) {
  PeerGuard guard(Limits());
  guard.set_own_ip(kOwn);
  struct Case {
    std::uint32_t ip;
    std::size_t open;
    bool admitted;
  };
  // With links_per_ip at 4, an IP with 3 open links may open one more and an IP with 4 may not;
  // the own address passes at any count.
  const Case cases[] = {
      {kIp, 0, true}, {kIp, 3, true}, {kIp, 4, false}, {kIp, 100, false}, {kOwn, 4, true}, {kOwn, 255, true},
  };
  for (const Case& c : cases) EXPECT_EQ(guard.AdmitsLink(c.ip, c.open), c.admitted) << c.ip << " with " << c.open;
  guard.set_links_per_ip(0);  // no limit
  EXPECT_TRUE(guard.AdmitsLink(kIp, 1000));
  PeerGuard no_own(Limits());
  EXPECT_FALSE(no_own.AdmitsLink(kOwn, 4)) << "without an own address nothing is exempt";
}

// The same steps from two starts: 0, and 40 s before the tick count wraps
// (the retry interval and the forgetting then run across the wrap).
TEST(PeerGuard, AttemptsArePacedAfterAFailureAndForgottenAfterSeveral) {
  for (const std::uint32_t base : {0u, 0xFFFFFFFFu - 40000}) {
    SCOPED_TRACE(base);
    PeerGuard guard(Limits());
    const std::uint16_t port = 4000;
    EXPECT_TRUE(guard.MayConnect(kIp, port, base));
    guard.ConnectFailed(kIp, port, base + 1000);
    // Steps of the clock: (time, may connect, forgotten).
    struct Step {
      std::uint32_t at;
      bool fail_here;
      bool may;
      bool forgotten;
    };
    // With a retry of 30000 and 3 failures to forget, the failure at 1000 blocks until 31000, and
    // a second failure there blocks until 61000. The third failure, at 61000, forgets the address,
    // which is still blocked at 91000 and returns only at 661000, forget_ms after it. From the
    // second base, the steps at 61000 and later fall after the wrap.
    const Step steps[] = {
        {1001, false, false, false},  {30999, false, false, false}, {31000, false, true, false},
        {31000, true, false, false},  {61000, false, true, false},  {61000, true, false, true},
        {91000, false, false, true},  {661000, false, true, false},
    };
    for (const Step& s : steps) {
      if (s.fail_here) guard.ConnectFailed(kIp, port, base + s.at);
      EXPECT_EQ(guard.MayConnect(kIp, port, base + s.at), s.may) << "at " << s.at;
      EXPECT_EQ(guard.IsForgotten(kIp, port, base + s.at), s.forgotten) << "at " << s.at;
    }
    EXPECT_TRUE(guard.MayConnect(kIp, port + 1, base + 1001)) << "another port of the IP is another address";
    guard.ConnectSucceeded(kIp, port);
    EXPECT_TRUE(guard.MayConnect(kIp, port, base + 661001));
    // The test expects no attempt entries to be left once the address has connected.
    EXPECT_EQ(guard.attempt_entries(), 0u);
  }
}

TEST(PeerGuard, TablesStayWithinTheirBoundAndKeepRunningRefusals) {
  PeerGuardLimits l = Limits();
  // Sixteen entries against a thousand IPs, each with a light strike (2 points) and a failed
  // attempt, so both tables must drop entries. kIp's corrupt-block refusal from time 0 is still
  // running at 1000, well within refuse_ms.
  l.max_entries = 16;
  PeerGuard guard(l);
  guard.AddStrike(kIp, Strike::kCorruptBlock, 0);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    guard.AddStrike(0x0A000000 + i, Strike::kRefusedRequests, i);
    guard.ConnectFailed(0x0A000000 + i, 1, i);
  }
  EXPECT_LE(guard.strike_entries(), 16u);
  EXPECT_LE(guard.attempt_entries(), 16u);
  EXPECT_TRUE(guard.IsRefused(kIp, 1000)) << "a running refusal outlives lighter entries";
  guard.CheckInvariant();
}

TEST(PartialFrameBudget, LargestNamedOnceOverTheBudget) {
  // Budget 100: 40 + 50 = 90 is within it, and adding 11 makes 101, which is over; Largest then
  // names b, the 50-byte holder.
  PartialFrameBudget budget(100);
  int a = 0, b = 0, c = 0;
  budget.Set(&a, 40);
  budget.Set(&b, 50);
  EXPECT_FALSE(budget.Over());
  budget.Set(&c, 11);
  EXPECT_TRUE(budget.Over());
  EXPECT_EQ(budget.total(), 101u);
  ASSERT_TRUE(budget.Largest().has_value());
  EXPECT_EQ(*budget.Largest(), &b);
  // A count of 0 drops the holder, leaving 40 + 11 = 51.
  budget.Set(&b, 0);  // dropped
  EXPECT_FALSE(budget.Over());
  EXPECT_EQ(budget.total(), 51u);
  budget.Set(&a, 10);  // a message completed, another began
  // Set replaces a holder's count rather than adding to it: a goes from 40 to 10, the total is 21,
  // and c (11) is now the largest.
  EXPECT_EQ(budget.total(), 21u);
  EXPECT_EQ(*budget.Largest(), &c);
  budget.Set(&a, 0);
  budget.Set(&c, 0);
  // With every holder at 0, nothing is named.
  EXPECT_FALSE(budget.Largest().has_value());
  budget.CheckInvariant();
}

}  // namespace
}  // namespace zelt
