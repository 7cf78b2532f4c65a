// The tracker client's pace, walked on a tick the test owns: when the next
// Login is due after each event, and which unasked messages are taken.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "downloader/p2p/tracker_pace.h"

namespace {

using zelt::LoginBackoff;
using zelt::TrackerNewsGate;

enum class Event { kSent, kAccepted, kLost };

struct Step {
  Event event;
  std::uint32_t at;
  std::optional<std::uint32_t> due;  // nothing: no Login is due
};

// A draw that always gives the shortest wait of the step.
std::uint32_t Shortest() { return 0; }

void Walk(LoginBackoff& backoff, const std::vector<Step>& steps, const char* name) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    switch (s.event) {
      case Event::kSent: backoff.OnLoginSent(s.at); break;
      case Event::kAccepted: backoff.OnAccepted(); break;
      case Event::kLost: backoff.OnLost(s.at); break;
    }
    backoff.CheckInvariant();
    ASSERT_EQ(backoff.pending(), s.due.has_value()) << name << " step " << i;
    if (s.due) {
      EXPECT_EQ(backoff.due_at(), *s.due) << name << " step " << i;
    }
  }
}

TEST(LoginBackoff, DoublesFromASecondToAMinuteAndStartsAgainWhenAccepted) {
  // The shortest waits: a quarter under each step, never under a second.
  LoginBackoff shortest(Shortest);
  Walk(shortest,
       {
           {Event::kSent, 0, 1000},          // step 1 s: 1 s (not 0.75)
           {Event::kSent, 1000, 2500},       // step 2 s: 1.5 s
           {Event::kSent, 2500, 5500},       // 4 s: 3 s
           {Event::kSent, 5500, 11500},      // 8 s: 6 s
           {Event::kSent, 11500, 23500},     // 16 s: 12 s
           {Event::kSent, 23500, 47500},     // 32 s: 24 s
           {Event::kSent, 47500, 92500},     // 60 s (not 64): 45 s
           {Event::kSent, 92500, 137500},    // stays at 60 s
           {Event::kAccepted, 140000, {}},   // nothing due while logged in
           {Event::kLost, 200000, 201000},   // lost: the ladder starts again
           {Event::kLost, 200500, 201000},   // a second loss changes nothing
           {Event::kSent, 201000, 202500},   // the Login it armed, then 2 s
           {Event::kAccepted, 203000, {}},
           {Event::kSent, 300000, 301000},   // a Login without a loss: from 1 s
       },
       "shortest");

  // The longest waits: a quarter over each step, never over a minute.
  std::uint32_t draw = 0;
  LoginBackoff longest([&] { return draw; });
  const std::uint32_t spans[] = {250, 1000, 2000, 4000, 8000, 16000, 15000, 15000};
  const std::uint32_t longest_waits[] = {1250, 2500, 5000, 10000, 20000, 40000, 60000, 60000};
  std::uint32_t now = 0;
  for (std::size_t i = 0; i < std::size(spans); ++i) {
    draw = spans[i];  // the largest draw modulo the span + 1
    longest.OnLoginSent(now);
    EXPECT_EQ(longest.due_at() - now, longest_waits[i]) << "step " << i;
    now = longest.due_at();
  }
}

TEST(LoginBackoff, DueOnlyOnceTheWaitHasPassedAcrossTheTickWrap) {
  LoginBackoff backoff(Shortest);
  EXPECT_FALSE(backoff.Due(0));
  const std::uint32_t sent = 0xFFFFFF00u;
  backoff.OnLoginSent(sent);
  EXPECT_EQ(backoff.due_at(), sent + 1000u);  // wrapped past 0
  EXPECT_FALSE(backoff.Due(sent));
  EXPECT_FALSE(backoff.Due(0xFFFFFFFFu));
  EXPECT_FALSE(backoff.Due(sent + 999u));
  EXPECT_TRUE(backoff.Due(sent + 1000u));
  EXPECT_TRUE(backoff.Due(sent + 5000u));
  backoff.OnAccepted();
  EXPECT_FALSE(backoff.Due(sent + 5000u));
}

// A core that logs in whenever a Login is due, against a tracker that always
// refuses, for an hour of ticks: every wait within its bounds, and at most
// one Login per second on average over any window after the first 10 s.
TEST(LoginBackoff, AnAlwaysRefusingTrackerSeesAtMostOneLoginPerSecond) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  LoginBackoff backoff([&] { return static_cast<std::uint32_t>(rng()); });
  std::vector<std::uint32_t> logins;
  backoff.OnLoginSent(0);
  logins.push_back(0);
  for (std::uint32_t now = 1; now <= 3600u * 1000u; ++now) {
    if (!backoff.Due(now)) continue;
    const std::uint32_t wait = now - logins.back();
    ASSERT_GE(wait, zelt::kLoginRetryFirstMs) << "seed " << seed;
    ASSERT_LE(wait, zelt::kLoginRetryMaxMs) << "seed " << seed;
    backoff.OnLoginSent(now);
    logins.push_back(now);
  }
  // At 0, then after waits of 1-1.25, 1.5-2.5, 3-5 and 6-10 s: the fourth
  // Login by 8.75 s, the fifth not before 11.5 s.
  std::size_t first_ten = 0;
  for (std::uint32_t t : logins) first_ten += t < 10000 ? 1 : 0;
  EXPECT_EQ(first_ten, 4u) << "seed " << seed;
  // Once at the top of the ladder, 45 to 60 s apart.
  EXPECT_GE(logins.size(), 3600u / 60u) << "seed " << seed;
  EXPECT_LE(logins.size(), 3600u / 45u + 8u) << "seed " << seed;
  for (std::size_t i = 0; i < logins.size(); ++i)
    for (std::size_t j = i + 1; j < logins.size(); ++j)
      if (logins[i] >= 10000) {
        const double seconds = (logins[j] - logins[i]) / 1000.0;
        ASSERT_LE(static_cast<double>(j - i), seconds + 1.0) << "seed " << seed;
      }
}

TEST(TrackerNewsGate, OneListOfPeersPerRequestAndHolePunchesAtTheirPace) {
  TrackerNewsGate gate;
  gate.Reset(5000);
  struct Step {
    const char* what;
    std::uint32_t at;
    bool taken;
  } steps[] = {
      {"peers unasked", 5000, false},
      {"ask", 5000, true},
      {"peers", 5001, true},
      {"peers again", 5002, false},  // one answer per request
      {"ask", 6000, true},
      {"ask", 7000, true},           // answers are not saved up
      {"peers", 7001, true},
      {"peers again", 7002, false},
      {"punch", 7003, true},         // a burst of four
      {"punch", 7004, true},
      {"punch", 7005, true},
      {"punch", 7006, true},
      {"punch", 7007, false},
      {"punch", 7999, false},
      {"punch", 8000, true},         // one more after each second
      {"punch", 8001, false},
      {"punch", 30000, true},        // a long quiet gives the burst back, no more
      {"punch", 30000, true},
      {"punch", 30000, true},
      {"punch", 30000, true},
      {"punch", 30000, false},
      {"reset", 31000, true},        // a new login: nothing owed, a full burst
      {"peers unasked", 31000, false},
      {"punch", 31000, true},
  };
  for (const auto& s : steps) {
    const std::string what = s.what;
    bool taken = true;
    if (what == "ask") {
      gate.OnPeersAsked();
    } else if (what == "reset") {
      gate.Reset(s.at);
    } else if (what.rfind("peers", 0) == 0) {
      taken = gate.TakePeers();
    } else {
      taken = gate.TakeHolepunch(s.at);
    }
    EXPECT_EQ(taken, s.taken) << s.what << " at " << s.at;
  }
}

}  // namespace
