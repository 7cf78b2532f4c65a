// Crowds of scripted connections against the peer port of real cores on
// loopback. The cores run on 127.0.0.1; the crowds come from other loopback
// addresses (127.0.0.2 and up), as other hosts would:
//  - idle connections, reopened as soon as they are closed, do not keep an
//    honest leecher away from a seeder;
//  - one address gets a few links, our own address as many as it needs;
//  - partial frames of 2 MiB - 1 bytes do not grow the seeder's memory past
//    the budget of all partial frames together;
//  - peers that answer every request FAIL and reconnect are refused after a
//    few strikes, whatever their source port, while another address is
//    still welcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "downloader/p2p/peer_guard.h"
#include "downloader/net/net_limits.h"
#include "downloader/p2p/peer_messages.h"
#include "downloader/p2p/user_manager.h"
#include "platform/clock.h"
#include "tests/e2e/swarm/swarm_support.h"
#include "tests/support/real_core.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace kestra::swarm {
namespace {

namespace pm = zelt::peer_msg;
namespace net = platform::net;
using test::Core;
using test::ScriptedPeer;
using test::TempDir;

constexpr int kSwarmWaitMs = 120000;
constexpr int kAnswerMs = 10000;
constexpr std::uint32_t kBlock = 64 * 1024;
constexpr std::size_t kFileBytes = 4 * 1024 * 1024 + 3;
constexpr std::uint32_t kBlocks = (kFileBytes + kBlock - 1) / kBlock;
// The crowd: 64 addresses with 4 connections each, the core's link limit.
constexpr std::uint32_t kCrowdAddresses = 64;
constexpr std::uint32_t kPerAddress = 4;
constexpr std::uint32_t kFrameTotal = 2 * 1024 * 1024 - 1;
constexpr std::int32_t kCrowdUid = 800001;
constexpr std::int32_t kFailUid = 810001;

// 127.0.0.N
std::uint32_t Loopback(std::uint32_t n) { return (127u << 24) | n; }

std::string FullBitmap() {
  std::string bits((kBlocks + 7) / 8, '\0');
  for (std::uint32_t i = 0; i < kBlocks; ++i) bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
  return bits;
}

class PeerPort : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tracker_.up()) << Tail(tracker_.Output());
    task_ = std::make_unique<SwarmTask>(std::vector<std::pair<std::string, std::size_t>>{{"data/b.pak", kFileBytes}},
                                        61, kBlock, "64k", tracker_.Address());
    ASSERT_TRUE(task_->ok()) << task_->why();
  }

  // A complete seeder; its peer port.
  std::uint16_t StartSeeder() {
    task_->Place(seeder_work_ / "dl");
    seeder_ = std::make_unique<Core>(seeder_work_.path());
    EXPECT_TRUE(seeder_->Start(CoreArgs(seeder_work_ / "dl", task_->Url())));
    EXPECT_TRUE(seeder_->WaitState(protocol::kDownloadCompleted, kSwarmWaitMs));
    const auto port = ListenPort(*seeder_);
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
  }

  // A leecher that takes blocks from peers only.
  std::uint16_t StartLeecher() {
    leecher_ = std::make_unique<Core>(leecher_work_.path());
    EXPECT_TRUE(leecher_->Start(CoreArgs(leecher_work_ / "dl", task_->Url(), {"-HttpThread", "0"})));
    EXPECT_TRUE(leecher_->WaitState(protocol::kDownloading, kSwarmWaitMs));
    const auto port = ListenPort(*leecher_);
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
  }

  void LeecherFinishesFromPeers() {
    ASSERT_TRUE(leecher_->WaitState(protocol::kDownloadCompleted, kSwarmWaitMs)) << Tail(tracker_.Output());
    EXPECT_EQ(task_->Differences(leecher_work_ / "dl"), "");
    const auto from_peers = AskNumber(*leecher_, "cp2pdbs", "CurrentP2pDownloadBytes");
    ASSERT_TRUE(from_peers.has_value());
    EXPECT_GE(*from_peers, kFileBytes);
  }

  TrackerProcess tracker_;
  std::unique_ptr<SwarmTask> task_;
  TempDir seeder_work_, leecher_work_;
  std::unique_ptr<Core> seeder_, leecher_;
};

// Connections from 127.0.0.2 and up that a thread of their own keeps open:
// whenever the core closes one, it is opened again at once.
class Crowd {
 public:
  explicit Crowd(std::uint16_t port) : port_(port) {}
  ~Crowd() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint32_t opened() const { return opened_; }
  std::uint32_t closed_by_core() const { return closed_; }
  // Slots whose first connection the core has closed.
  std::uint32_t first_closed() const { return first_closed_; }

 private:
  void Run() {
    std::vector<std::unique_ptr<ScriptedPeer>> slots(kCrowdAddresses * kPerAddress);
    std::vector<bool> first(slots.size(), true);
    while (!stop_) {
      for (std::size_t i = 0; i < slots.size() && !stop_; ++i) {
        auto& slot = slots[i];
        if (slot) {
          slot->Drain();
          if (!slot->closed()) continue;
          ++closed_;
          if (first[i]) ++first_closed_;
          first[i] = false;
        }
        slot = std::make_unique<ScriptedPeer>(kCrowdUid + static_cast<std::int32_t>(i));
        if (slot->Connect(port_, 0, 2000, Loopback(2 + static_cast<std::uint32_t>(i) / kPerAddress))) ++opened_;
      }
      platform::clock::SleepMs(3);
    }
  }

  std::uint16_t port_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> opened_{0}, closed_{0}, first_closed_{0};
};

TEST_F(PeerPort, IdleConnectionsDoNotKeepALeecherAway) {
  const std::uint16_t seeder_port = StartSeeder();
  ASSERT_NE(seeder_port, 0);
  Crowd crowd(seeder_port);
  crowd.Start();
  ASSERT_TRUE(test::WaitUntil([&] { return crowd.opened() >= kCrowdAddresses * kPerAddress; }, 60000))
      << "the crowd opened only " << crowd.opened() << " connections";

  StartLeecher();
  ASSERT_NO_FATAL_FAILURE(LeecherFinishesFromPeers());
  // None of the first idle connections outlives its handshake deadline
  // (the bound is far beyond it).
  EXPECT_TRUE(test::WaitUntil([&] { return crowd.first_closed() == kCrowdAddresses * kPerAddress; }, 60000, 100))
      << crowd.first_closed() << " of the first idle connections closed";
  crowd.Stop();
  std::cout << "the crowd opened " << crowd.opened() << " connections, the seeder closed " << crowd.closed_by_core()
            << "\n";
}

// Eight connections from one address: four complete the handshake, the
// others are closed at once. From the core's own address all eight do.
TEST_F(PeerPort, AFewLinksPerAddressAndOurOwnAddressExempt) {
  const std::uint16_t port = StartSeeder();
  ASSERT_NE(port, 0);
  struct Case {
    const char* what;
    std::uint32_t ip;
    std::size_t welcome;
  };
  const Case cases[] = {
      {"another address", Loopback(70), zelt::PeerGuardLimits{}.links_per_ip},
      {"the core's own address", Loopback(1), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    for (int i = 0; i < 8; ++i) {
      peers.push_back(std::make_unique<ScriptedPeer>(kCrowdUid + 1000 + i));
      ASSERT_TRUE(peers.back()->Connect(port, 0, 5000, c.ip));
    }
    std::size_t welcome = 0;
    for (auto& p : peers) welcome += p->Handshake(3000) ? 1 : 0;
    EXPECT_EQ(welcome, c.welcome);
  }
}

// 256 connections, each with a handshake and then a frame of 2 MiB - 1
// bytes but for its last byte. The seeder drops the links with the largest
// partial frames beyond its budget: at most the budget's worth stay, and
// its memory stays within the goal.
TEST_F(PeerPort, PartialFramesStayWithinTheBudget) {
  const std::uint16_t port = StartSeeder();
  ASSERT_NE(port, 0);
  const auto before = ResidentKb(seeder_->pid());
  ASSERT_TRUE(before.has_value());
  std::uint64_t highest = *before;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  std::string frame(zelt::kFrameHeaderBytes, '\0');
  zelt::PutFrameHeader(frame.data(), kFrameTotal);
  frame.append(kFrameTotal - 1, '\x5a');
  // Every peer joins first; then the frames go out together, so that the
  // seeder finds many of them in one turn.
  for (std::uint32_t i = 0; i < kCrowdAddresses * kPerAddress; ++i) {
    auto p = std::make_unique<ScriptedPeer>(kCrowdUid + 2000 + static_cast<std::int32_t>(i));
    ASSERT_TRUE(p->Connect(port, 0, 5000, Loopback(2 + i / kPerAddress)));
    ASSERT_TRUE(p->Handshake(kAnswerMs)) << "peer " << i;
    peers.push_back(std::move(p));
  }
  for (auto& p : peers) p->SendRaw(frame);
  // Every frame goes out whole (or its link is closed): a frame still
  // queued here would sit in the seeder as a smaller partial frame, and the
  // seeder, rightly, keeps more of those. A slow seeder (a sanitized build)
  // takes many rounds to read them all.
  std::size_t sent = 0;
  test::WaitUntil(
      [&] {
        sent = 0;
        for (auto& p : peers) {
          if (!p->closed()) p->Flush(10);
          sent += p->closed() || p->queued() == 0 ? 1 : 0;
        }
        if (auto rss = ResidentKb(seeder_->pid())) highest = std::max(highest, *rss);
        return sent == peers.size();
      },
      kSwarmWaitMs, 0);
  // Until the seeder has cut off every link beyond the budget, and for at
  // least five seconds while it reads the frames of the links it keeps, the
  // highest memory seen.
  const std::size_t kept = zelt::kPartialFrameBudget / kFrameTotal + 1;
  const std::size_t must_close = peers.size() - kept;
  constexpr int kMinRounds = 50;
  std::size_t closed = 0;
  int rounds = 0;
  test::WaitUntil(
      [&] {
        closed = 0;
        for (auto& p : peers) {
          p->Drain();
          closed += p->closed() ? 1 : 0;
        }
        if (auto rss = ResidentKb(seeder_->pid())) highest = std::max(highest, *rss);
        return ++rounds >= kMinRounds && closed >= must_close;
      },
      kSwarmWaitMs, 100);
  std::cout << sent << " frames sent or cut off; the seeder closed " << closed << " links; resident memory " << *before
            << " KiB before, at most " << highest << " KiB\n";
  ASSERT_TRUE(platform::process::IsAlive(seeder_->pid()));
  EXPECT_EQ(sent, peers.size()) << "frames still queued";
  EXPECT_GE(closed, must_close) << "more partial frames kept than the budget holds";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(highest, 64u * 1024) << "the seeder's memory went past 64 MiB";
#endif
}

// FAIL peers from one address, each time from a new source port: after a
// few joins the address is refused; another address is still welcome; an
// honest seeder then finishes the job.
TEST_F(PeerPort, ReconnectingFailPeersAreRefusedWhateverTheirPort) {
  const std::uint16_t port = StartLeecher();
  ASSERT_NE(port, 0);
  const zelt::PeerGuardLimits limits;
  const std::uint32_t joins_allowed = limits.strike_threshold / limits.weight_refused_requests;
  std::uint32_t joins = 0, fails = 0, refused = 0;
  std::set<std::uint16_t> ports;
  for (int attempt = 0; attempt < 40 && refused < 3; ++attempt) {
    ScriptedPeer peer(kFailUid);
    ASSERT_TRUE(peer.Connect(port, 0, 5000, Loopback(2)));
    ports.insert(peer.local_port());
    if (!peer.Handshake(3000)) {
      EXPECT_TRUE(peer.closed()) << "refused, yet the connection stays";
      ++refused;
      continue;
    }
    ++joins;
    auto request = peer.ReceiveType(pm::kFileBitMapRequest, kAnswerMs);
    ASSERT_TRUE(request.has_value());
    const pm::Decoded d = pm::Decode(*request);
    ASSERT_TRUE(d.ok());
    const std::uint32_t file_id = std::get<pm::FileBitMapRequest>(d.message).file_id;
    peer.Send(pm::EncodeFileBitMapReport(peer.Header(pm::kFileBitMapReport), file_id, 0, FullBitmap()));
    while (auto m = peer.ReceiveType(pm::kReqFilePart, kAnswerMs)) {
      const pm::Decoded r = pm::Decode(*m);
      ASSERT_TRUE(r.ok());
      peer.Send(pm::EncodeReqFilePartAck(peer.Header(pm::kReqFilePartAck), pm::kReplyFail,
                                         std::get<pm::ReqFilePart>(r.message).block));
      ++fails;
    }
    EXPECT_TRUE(peer.closed()) << "a FAIL kept the link";
  }
  std::cout << joins << " joins, " << fails << " FAIL answers, then " << refused << " refusals from "
            << ports.size() << " source ports\n";
  EXPECT_EQ(joins, joins_allowed);
  EXPECT_EQ(refused, 3u);

  ScriptedPeer other(kFailUid + 1);
  ASSERT_TRUE(other.Connect(port, 0, 5000, Loopback(3)));
  EXPECT_TRUE(other.Handshake(kAnswerMs)) << "another address is refused too";
  other.Close();

  StartSeeder();
  ASSERT_NO_FATAL_FAILURE(LeecherFinishesFromPeers());
}

}  // namespace
}  // namespace kestra::swarm
