#include "downloader/stats/stat_recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "downloader/framework/interface.h"
#include "downloader/framework/service_driver.h"
#include "downloader/p2p/p2p_client.h"
#include "downloader/services/config_service.h"
#include "downloader/services/shell_info.h"
#include "platform/clock.h"
#include "shared/protocol/protocol.h"
#include "tests/downloader/services/fake_channel.h"
#include "tests/downloader/services/stub_services.h"
#include "tests/support/wait_until.h"

namespace zelt {
namespace {

namespace proto = kestra::protocol;
using kestra::test::WaitUntil;
constexpr std::int64_t kNow = 1800000000;

// The statistics recorder driven by a real driver, with a tick clock that
// only the test moves: whatever happens without the clock moving happens on
// the driver's passes, not on the once-a-second measurement.
class StatRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { ShellInfo::Instance().SetChannel(&channel_); }
  void TearDown() override {
    driver_.Stop();
    if (thread_.joinable()) thread_.join();
    ShellInfo::Instance().SetChannel(nullptr);
  }
  void Start(std::uint64_t total, std::uint64_t complete) {
    Parameters params;
    ASSERT_TRUE(ParseParameters({"kestra-downloader"}, 1, params));
    config_ = new ConfigService(params);
    fs_ = new test::StubFileSystem();
    fs_->counters.total = total;
    fs_->counters.complete = complete;
    network_ = new test::StubNetwork();
    stub_client_ = new test::StubP2PClient();
    client_ = std::make_unique<P2PClient>();  // looked up, never started
    StatRecorderOptions options;
    options.tick = [this] { return tick_.load(); };
    options.wall = [] { return kNow; };
    options.endpoints = {};  // no statistics query or report from this test
    stats_ = new StatRecorder(std::move(options));
    Add(kConfigServiceName, config_);
    Add(kFileSystemServiceName, fs_);
    Add(kNetworkServiceName, network_);
    ASSERT_TRUE(driver_.Register(kP2PClientServiceName, stub_client_));
    ASSERT_TRUE(registry_.Register(kP2PClientServiceName, client_.get()));
    Add(kStatRecorderServiceName, stats_);
    driver_.set_phase_interval_ms(1);
    driver_.set_turn_wait([this](std::uint32_t ms) {
      turns_.fetch_add(1);
      platform::clock::SleepMs(ms);
    });
    thread_ = std::thread([this] { driver_.Run(); });
    ASSERT_TRUE(WaitUntil([&] { return stats_->StartTime() == kNow; }));
  }
  void Add(const char* name, framework::DefaultService* service) {
    ASSERT_TRUE(driver_.Register(name, service));
    ASSERT_TRUE(registry_.Register(name, service));
  }
  // Returns once the driver has made a whole pass over its services that
  // began after this call: whatever that pass would do is done.
  void AWholePass() {
    const int seen = turns_.load();
    // The pass under way may have begun before; the one after it has not.
    ASSERT_TRUE(WaitUntil([&] { return turns_.load() >= seen + 2; }));
  }
  void SetComplete(std::uint64_t complete, std::uint64_t matched) {
    std::lock_guard<std::mutex> lock(fs_->mutex);
    fs_->counters.complete = complete;
    fs_->counters.received = complete;
    fs_->counters.matched = matched;
  }

  test::FakeChannel channel_;
  framework::InterfaceMgr registry_;
  framework::ServiceDriver driver_;
  std::thread thread_;
  std::atomic<std::uint32_t> tick_{5000};
  std::atomic<int> turns_{0};  // waits between the driver's passes
  ConfigService* config_ = nullptr;
  test::StubFileSystem* fs_ = nullptr;
  test::StubNetwork* network_ = nullptr;
  test::StubP2PClient* stub_client_ = nullptr;
  std::unique_ptr<P2PClient> client_;
  StatRecorder* stats_ = nullptr;
};

// The last block written sets state 15 on the next pass of the driver, with
// the clock standing still; the speeds are still measured once a second only
// (one sample per measurement).
TEST_F(StatRecorderTest, CompletionFollowsTheLastBlockWithoutWaitingForTheSecond) {
  Start(1000, 0);
  auto samples = [&] {
    std::uint32_t n = 0;
    stats_->RecentAverageRate(n);
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return samples() == 1; }));  // the first pass measures
  config_->SetState(proto::kDownloading);
  SetComplete(999, 999);
  // Not complete yet: a whole pass of the driver sets no state 15.
  AWholePass();
  EXPECT_EQ(config_->State(), proto::kDownloading);

  SetComplete(1000, 1000);
  ASSERT_TRUE(WaitUntil([&] { return config_->State() == proto::kDownloadCompleted; }));
  EXPECT_EQ(stats_->end_state(), kRunFinish);
  EXPECT_EQ(samples(), 1u);  // the clock has not moved: no new measurement

  tick_ += 1000;  // a second later the speeds are measured again
  ASSERT_TRUE(WaitUntil([&] { return samples() == 2; }));
  EXPECT_GT(stats_->DownloadRate(), 0.0f);
}

// Completion needs the download to be under way (state 14): all bytes on
// disk before that do not end it.
TEST_F(StatRecorderTest, NoCompletionBeforeTheDownloadState) {
  Start(1000, 1000);
  AWholePass();
  EXPECT_NE(config_->State(), proto::kDownloadCompleted);
  config_->SetState(proto::kDownloading);
  ASSERT_TRUE(WaitUntil([&] { return config_->State() == proto::kDownloadCompleted; }));
}

}  // namespace
}  // namespace zelt
