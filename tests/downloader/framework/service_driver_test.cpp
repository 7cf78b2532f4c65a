/*
 * Tests the service driver with scripted services that return set phase results and journal every
 * call, so that the call order across services can be read back. Each service is registered with a
 * driver, and the driver is then run through Init, Start, Run, Stop and Release. A result of
 * kPhaseNotYet (2) makes a phase pass again, kPhaseFailed (1) drops the service, and kPhaseDone
 * (0) moves it on. Stop flags are set from inside the Start or Run callbacks to see how the driver
 * shuts down. A separate test checks how ServiceWrapper maps each phase result to a state.
 */
#include "downloader/framework/service_driver.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zelt::framework {
namespace {

using Journal = std::vector<std::string>;

// A service whose phases answer from a script: each phase takes its results
// from a queue (the last one repeats), and every call is journaled.
class ScriptedService : public DefaultService {
 public:
  // The freed flag lets a test see when the service is deleted, because the driver or
  // ServiceWrapper::Free owns it once it is handed over.
  ScriptedService(std::string name, Journal* journal, bool* freed = nullptr)
      : name_(std::move(name)), journal_(journal), freed_(freed) {}
  ~ScriptedService() override {
    if (freed_ != nullptr) *freed_ = true;
  }

  // Every phase answers 0 (done) unless a test replaces its script; a one-element script such as
  // {kPhaseNotYet} therefore repeats forever.
  std::deque<int> init{0}, start{0}, run{0}, stop{0}, release{0};
  std::vector<std::string> start_waits_for;  // names Start waits on (state 3)
  std::function<void(int call)> on_start;    // runs on each Start call
  std::function<void(int call)> on_run;

  int Init() override { return Next("Init", init); }
  int Start() override {
    ++start_calls_;
    if (on_start) on_start(start_calls_);
    // Each dependency is asked through the driver this service was registered with; the first one
    // not yet started ends the call with its result, which is 2 while it is pending or 1 once it
    // has failed, without consuming the Start script.
    for (const std::string& dep : start_waits_for) {
      int r = driver_->WaitFor(dep, kStateStarted);
      if (r != kPhaseDone) {
        journal_->push_back(name_ + ".Start=" + std::to_string(r));
        return r;
      }
    }
    return Next("Start", start);
  }
  int Run() override {
    ++run_calls_;
    if (on_run) on_run(run_calls_);
    return Next("Run", run);
  }
  int Stop() override { return Next("Stop", stop); }
  int Release() override { return Next("Release", release); }

 private:
  int Next(const char* phase, std::deque<int>& script) {
    int r = script.front();
    // Popping stops at the last element so that a script never runs empty; for example {2, 2, 0}
    // answers 2, 2, 0, 0, and so on.
    if (script.size() > 1) script.pop_front();
    journal_->push_back(name_ + "." + phase + "=" + std::to_string(r));
    return r;
  }

  std::string name_;
  Journal* journal_;
  bool* freed_;
  int start_calls_ = 0;
  int run_calls_ = 0;
};

class DriverTest : public ::testing::Test {
 protected:
  // A 1 ms interval keeps the repeated passes of pending phases short, because the interval is the
  // most that each wait between passes can take.
  DriverTest() { driver_.set_phase_interval_ms(1); }

  // The driver takes the raw pointer; the returned pointer stays valid for the test because the
  // fixture's driver outlives it.
  ScriptedService* Add(const std::string& name) {
    auto* s = new ScriptedService(name, &journal_);
    EXPECT_TRUE(driver_.Register(name, s));
    return s;
  }
  // The journal entries of one phase, in order.
  Journal Calls(const std::string& phase) const {
    Journal out;
    for (const std::string& e : journal_) {
      if (e.find("." + phase + "=") != std::string::npos) out.push_back(e);
    }
    return out;
  }
  // A Run that stops the driver on its n-th call.
  void StopOnRun(ScriptedService* s, int n) {
    // Run keeps answering not-yet so that the Run phase loops; counting calls from the hook makes
    // the stop land on a set pass.
    s->run = {kPhaseNotYet};
    s->on_run = [this, n](int call) {
      if (call == n) driver_.Stop();
    };
  }

  Journal journal_;
  ServiceDriver driver_;
};

TEST_F(DriverTest, TurnWaitRunsBetweenTurnsWithTheIntervalAsItsLimit) {
  ScriptedService* a = Add("A");
  StopOnRun(a, 3);
  driver_.set_phase_interval_ms(7);
  std::vector<std::uint32_t> waits;
  std::size_t runs_at_first_wait = 0;
  // The hook replaces the driver's own wait, so it records the limit it is given and how far Run
  // had got when it was first called.
  driver_.set_turn_wait([&](std::uint32_t max_ms) {
    if (waits.empty()) runs_at_first_wait = Calls("Run").size();
    waits.push_back(max_ms);
  });
  driver_.Run();
  EXPECT_EQ(Calls("Run").size(), 3u);
  // One wait between two passes of a phase: the Run phase's three passes
  // (the third sets the stop flag); a phase done in one pass never waits.
  ASSERT_EQ(waits.size(), 2u);
  for (std::uint32_t w : waits) EXPECT_EQ(w, 7u);
  EXPECT_EQ(runs_at_first_wait, 1u);
}

TEST_F(DriverTest, APhaseWaitsOnlyWhileAServiceIsPending) {
  // Start takes three passes (two waits); every other phase is done in one.
  ScriptedService* a = Add("A");
  ScriptedService* b = Add("B");
  // B needs three passes of Start, so the driver waits twice, and at each wait B's pending answer
  // is the newest journal entry.
  b->start = {kPhaseNotYet, kPhaseNotYet, kPhaseDone};
  StopOnRun(a, 1);
  std::vector<std::string> waits;
  driver_.set_turn_wait([&](std::uint32_t) { waits.push_back(journal_.back()); });
  driver_.Run();
  EXPECT_EQ(waits, (std::vector<std::string>{"B.Start=2", "B.Start=2"}));
  EXPECT_EQ(Calls("Stop"), (Journal{"B.Stop=0", "A.Stop=0"}));
  EXPECT_EQ(Calls("Release"), (Journal{"B.Release=0", "A.Release=0"}));
}

TEST_F(DriverTest, PhasesRunInOrderAndShutDownInReverse) {
  ScriptedService* a = Add("A");
  ScriptedService* b = Add("B");
  ScriptedService* c = Add("C");
  // A and B stay pending in Run, so each pass calls all three services in registration order, and
  // C's third call ends the phase after 3 × 3 calls.
  a->run = b->run = {kPhaseNotYet};
  StopOnRun(c, 3);
  driver_.Run();

  EXPECT_EQ(Calls("Init"), (Journal{"A.Init=0", "B.Init=0", "C.Init=0"}));
  EXPECT_EQ(Calls("Start"), (Journal{"A.Start=0", "B.Start=0", "C.Start=0"}));
  EXPECT_EQ(Calls("Run").size(), 9u);  // three cycles until the stop flag
  EXPECT_EQ(Calls("Stop"), (Journal{"C.Stop=0", "B.Stop=0", "A.Stop=0"}));
  EXPECT_EQ(Calls("Release"), (Journal{"C.Release=0", "B.Release=0", "A.Release=0"}));
  // Nothing of a later phase runs before an earlier phase has ended.
  std::size_t last_start = 0, first_run = journal_.size();
  for (std::size_t i = 0; i < journal_.size(); ++i) {
    if (journal_[i].find(".Start=") != std::string::npos) last_start = i;
    if (journal_[i].find(".Run=") != std::string::npos) first_run = std::min(first_run, i);
  }
  EXPECT_LT(last_start, first_run);
  EXPECT_EQ(driver_.GetState("A"), kStateReleased);
}

TEST_F(DriverTest, ASlowDependencyDelaysOnlyItsDependants) {
  ScriptedService* slow = Add("Slow");
  ScriptedService* dependant = Add("Dependant");
  ScriptedService* free_one = Add("Free");
  // Slow completes on its fourth pass. Dependant is called after Slow within the same pass, so on
  // that pass it finds Slow started and completes too.
  slow->start = {kPhaseNotYet, kPhaseNotYet, kPhaseNotYet, kPhaseDone};
  dependant->start_waits_for = {"Slow"};
  StopOnRun(free_one, 1);
  slow->run = dependant->run = {kPhaseNotYet};
  driver_.Run();

  Journal starts = Calls("Start");
  // Cycle 1: Slow not yet, Dependant waits (2), Free done at once.
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(starts[0], "Slow.Start=2");
  EXPECT_EQ(starts[1], "Dependant.Start=2");
  EXPECT_EQ(starts[2], "Free.Start=0");
  EXPECT_EQ(starts.back(), "Dependant.Start=0");
  // Stop runs in the reverse order of Start completion: Free, Slow, Dependant.
  EXPECT_EQ(Calls("Stop"), (Journal{"Dependant.Stop=0", "Slow.Stop=0", "Free.Stop=0"}));
}

TEST_F(DriverTest, AFailedServiceIsDroppedAndItsDependantsFail) {
  ScriptedService* broken = Add("Broken");
  ScriptedService* dependant = Add("Dependant");
  ScriptedService* other = Add("Other");
  // A failure in Init sets the failed state, and the driver never calls that service again in any
  // later phase.
  broken->init = {kPhaseFailed};
  dependant->start_waits_for = {"Broken"};
  StopOnRun(other, 2);
  driver_.Run();

  EXPECT_EQ(driver_.GetState("Broken"), kStateFailed);
  // WaitFor on a failed service returns kPhaseFailed (1), so Dependant's own Start fails on its
  // first call.
  EXPECT_EQ(Calls("Start")[0], "Dependant.Start=1");
  EXPECT_EQ(Calls("Run"), (Journal{"Other.Run=2", "Other.Run=2"}));
  EXPECT_EQ(driver_.GetState("Other"), kStateReleased);
  for (const std::string& e : journal_) {
    EXPECT_EQ(e.rfind("Broken.", 0) == 0, e == "Broken.Init=1") << e;
  }
  // Dependant completed Init, so it is still released; it never started, so
  // it is not stopped.
  EXPECT_EQ(Calls("Release"), (Journal{"Other.Release=0", "Dependant.Release=0"}));
  EXPECT_EQ(Calls("Stop"), (Journal{"Other.Stop=0"}));
}

TEST_F(DriverTest, StopDuringStartSkipsRunButStillShutsDown) {
  Add("Quick");
  ScriptedService* stuck = Add("Stuck");
  stuck->start = {kPhaseNotYet};
  // The stop flag is set in the middle of Start: Stuck stays pending, so the Start phase ends on
  // the flag instead of on completion.
  stuck->on_start = [this](int call) {
    if (call == 3) driver_.Stop();
  };
  driver_.Run();

  EXPECT_TRUE(Calls("Run").empty());
  EXPECT_EQ(Calls("Start").size(), 4u);  // Quick once, Stuck three times
  EXPECT_EQ(Calls("Stop"), (Journal{"Quick.Stop=0"}));
  EXPECT_EQ(Calls("Release"), (Journal{"Stuck.Release=0", "Quick.Release=0"}));
  EXPECT_EQ(driver_.GetState("Stuck"), kStateReleased);
}

TEST_F(DriverTest, StopAndReleaseWaitForNotYetDespiteTheStopFlag) {
  ScriptedService* a = Add("A");
  StopOnRun(a, 1);
  // Stop and Release keep making passes until every service is done, even though the stop flag is
  // already set.
  a->stop = {kPhaseNotYet, kPhaseNotYet, kPhaseDone};
  a->release = {kPhaseNotYet, kPhaseDone};
  driver_.Run();
  EXPECT_EQ(Calls("Stop"), (Journal{"A.Stop=2", "A.Stop=2", "A.Stop=0"}));
  EXPECT_EQ(Calls("Release"), (Journal{"A.Release=2", "A.Release=0"}));
}

TEST_F(DriverTest, RunPhaseEndsWhenEveryRunIsDone) {
  ScriptedService* a = Add("A");
  ScriptedService* b = Add("B");
  a->run = {kPhaseNotYet, kPhaseDone};
  b->run = {kPhaseDone};
  driver_.Run();  // returns without any Stop
  // B is not called again once it is done, while A is called until it returns done; with both done
  // the driver returns on its own.
  EXPECT_EQ(Calls("Run"), (Journal{"A.Run=2", "B.Run=0", "A.Run=0"}));
  EXPECT_FALSE(driver_.stop_requested());
}

TEST(ServiceWrapperTest, StatesFollowPhaseResults) {
  struct Case {
    int (ServiceWrapper::*phase)();
    int result;
    std::int32_t state;
  };
  const Case cases[] = {
      {&ServiceWrapper::Init, 0, 1},    {&ServiceWrapper::Init, 1, 10},    {&ServiceWrapper::Init, 2, 0},
      {&ServiceWrapper::Start, 0, 3},   {&ServiceWrapper::Start, 1, 10},   {&ServiceWrapper::Start, 2, 2},
      {&ServiceWrapper::Run, 0, 5},     {&ServiceWrapper::Run, 1, 10},     {&ServiceWrapper::Run, 2, 4},
      {&ServiceWrapper::Stop, 0, 7},    {&ServiceWrapper::Stop, 1, 10},    {&ServiceWrapper::Stop, 2, 6},
      {&ServiceWrapper::Release, 0, 9}, {&ServiceWrapper::Release, 1, 10}, {&ServiceWrapper::Release, 2, 8},
      {&ServiceWrapper::Run, 7, 10},  // an unknown result is a failure
  };
  for (const Case& c : cases) {
    Journal journal;
    bool freed = false;
    auto* service = new ScriptedService("S", &journal, &freed);
    // All five phases get the same script, so whichever phase the member pointer picks answers
    // with this case's result.
    service->init = service->start = service->run = service->stop = service->release = {c.result};
    auto* wrapper = new ServiceWrapper(service);
    EXPECT_EQ(wrapper->GetState(), 0);
    (wrapper->*c.phase)();
    EXPECT_EQ(wrapper->GetState(), c.state) << "result " << c.result;
    wrapper->Free();
    EXPECT_TRUE(freed);
  }
}

TEST(ServiceDriverTest, RegistrationLookupsAndFree) {
  Journal journal;
  bool freed_a = false, freed_b = false;
  {
    ServiceDriver driver;
    auto* a = new ScriptedService("A", &journal, &freed_a);
    ASSERT_TRUE(driver.Register("A", a));
    EXPECT_EQ(a->driver(), &driver);
    // A second registration under a name that is already taken is refused and leaves ownership
    // with the caller, which is why it is freed by hand below.
    auto* duplicate = new ScriptedService("A2", &journal, &freed_b);
    EXPECT_FALSE(driver.Register("A", duplicate));
    EXPECT_FALSE(driver.Register("null", nullptr));
    duplicate->Free();
    EXPECT_TRUE(freed_b);

    EXPECT_EQ(driver.GetState("A"), kStateRegistered);
    EXPECT_EQ(driver.GetState("missing"), kStateFailed);
    EXPECT_EQ(driver.WaitFor("A", kStateRegistered), kPhaseDone);
    EXPECT_EQ(driver.WaitFor("A", kStateStarted), kPhaseNotYet);
    EXPECT_EQ(driver.WaitFor("missing", kStateStarted), kPhaseFailed);
    EXPECT_EQ(driver.WaitForOptional("A", kStateStarted), kPhaseNotYet);
    // WaitForOptional reports done for a name that was never registered, while WaitFor reports
    // failure for it.
    EXPECT_EQ(driver.WaitForOptional("missing", kStateStarted), kPhaseDone);

    a->init = {kPhaseFailed};
    driver.set_phase_interval_ms(1);
    driver.Run();
    EXPECT_EQ(driver.WaitFor("A", kStateStarted), kPhaseFailed);
    // Once A has failed, the optional wait treats it like an absent service and does not block its
    // dependants.
    EXPECT_EQ(driver.WaitForOptional("A", kStateStarted), kPhaseDone);
    EXPECT_FALSE(freed_a);
  }
  EXPECT_TRUE(freed_a);  // the driver frees every service when it goes away
}

}  // namespace
}  // namespace zelt::framework
