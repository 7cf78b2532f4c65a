// The invariant check: a broken rule ends the process naming its place, and
// in invariant builds every mutator checks on entry and on each way out.
#include "platform/invariant.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// A range that must stay ordered; the mutators can be told to break it.
class Span {
 public:
  void Set(int lo, int hi) {
    KESTRA_INVARIANT_CHECK;
    lo_ = lo;
    hi_ = hi;
  }
  // Leaves early, or by an exception, without touching the span.
  int Probe(bool early, bool fail) {
    KESTRA_INVARIANT_CHECK;
    if (early) return 1;
    if (fail) throw std::runtime_error("probe");
    return 2;
  }
  void BreakDirectly(int lo, int hi) {
    lo_ = lo;
    hi_ = hi;
  }

  void CheckInvariant() const {
    ++checks_;
    KESTRA_INVARIANT(lo_ <= hi_, "span runs backwards");
  }
  int checks() const { return checks_; }

 private:
  int lo_ = 0;
  int hi_ = 0;
  mutable int checks_ = 0;
};

TEST(InvariantDeathTest, ABrokenRuleAbortsWithItsPlace) {
  Span s;
  s.BreakDirectly(3, 1);
  // File, line, the rule in words and its condition.
  // (".*" for the line number: GoogleTest's regular expressions on Windows
  // know no brackets.)
  EXPECT_DEATH(s.CheckInvariant(),
               "invariant_test\\.cpp:.*: invariant failed: span runs backwards \\(lo_ <= hi_\\)");
}

TEST(InvariantTest, MutatorsCheckOnEntryAndEveryExitInInvariantBuilds) {
  struct Case {
    const char* name;
    bool early;
    bool fail;
  };
  const int per_call = platform::invariant::kEnabled ? 2 : 0;
  for (const Case& c : {Case{"normal return", false, false}, Case{"early return", true, false},
                        Case{"exception", false, true}}) {
    SCOPED_TRACE(c.name);
    Span s;
    if (c.fail) {
      EXPECT_THROW(s.Probe(c.early, c.fail), std::runtime_error);
    } else {
      EXPECT_EQ(s.Probe(c.early, c.fail), c.early ? 1 : 2);
    }
    EXPECT_EQ(s.checks(), per_call);
  }
}

TEST(InvariantDeathTest, BrokenRulesAreCaughtOnEntryAndOnExitInInvariantBuilds) {
  struct Case {
    const char* name;
    bool broken_before;  // the span runs backwards before Set
    int lo, hi;          // what Set leaves
    const char* report;
  };
  const Case cases[] = {
      {"Set leaves it broken", false, 5, 2, "span runs backwards[^\n]*\n  checked on exit of the mutator at [^\n]*invariant_test\\.cpp:[0-9]+"},
      {"Set entered broken", true, 0, 1, "\n  checked on entry of the mutator at [^\n]*invariant_test\\.cpp:[0-9]+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Span s;
    if (c.broken_before) s.BreakDirectly(9, 0);
    if (platform::invariant::kEnabled) {
      EXPECT_DEATH(s.Set(c.lo, c.hi), c.report);
    } else {
      // Normal builds pay nothing: the broken span goes unnoticed.
      s.Set(c.lo, c.hi);
      EXPECT_EQ(s.checks(), 0);
    }
  }
}

}  // namespace
