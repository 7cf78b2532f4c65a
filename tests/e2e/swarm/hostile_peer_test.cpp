// Scripted peers that behave as no honest core would, speaking the peer
// protocol to a real leecher over loopback: one stalls after the handshake,
// one floods the leecher with bitmaps and requests, one sends blocks whose
// bytes are wrong. The leecher must shed each of them, stay within bounded
// memory, and still finish byte-identical from the CDN and an honest seeder.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "downloader/p2p/peer_messages.h"
#include "downloader/p2p/user_manager.h"
#include "platform/clock.h"
#include "tests/e2e/swarm/swarm_support.h"
#include "tests/support/real_core.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"
#include "tests/support/wait_until.h"

namespace kestra::swarm {
namespace {

namespace pm = zelt::peer_msg;
using test::Core;
using test::ScriptedPeer;
using test::TempDir;

constexpr int kSwarmWaitMs = 120000;
constexpr int kAnswerMs = 10000;
// Small blocks: the leecher's HTTP threads hold runs of up to ten blocks
// each, and the scripted peers must still be asked for some.
constexpr std::uint32_t kBlock = 64 * 1024;
constexpr std::size_t kFileBytes = 8 * 1024 * 1024 + 5;
constexpr std::uint32_t kBlocks = (kFileBytes + kBlock - 1) / kBlock;
// How long the flood lasts, and how much the leecher's resident memory may
// grow meanwhile: one link's queue is bounded by a few MiB; a core that
// queued an answer per request would grow by a block per request.
constexpr std::uint32_t kFloodMs = 4000;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build keeps freed memory in quarantine (256 MiB by default)
// and shadows what is used: still far below a block queued per request.
constexpr std::uint64_t kFloodGrowthKb = (64 + 384) * 1024;
#else
constexpr std::uint64_t kFloodGrowthKb = 64 * 1024;
#endif

// Uids far from the ones kestra-tracker gives (1, 2, ...).
constexpr std::int32_t kStallUid = 900001;
constexpr std::int32_t kFloodUid = 900011;
constexpr std::int32_t kCorruptUid = 900021;
constexpr std::int32_t kCheckUid = 900031;
// Hosts of their own for the liar and another peer (the cores are on 127.0.0.1).
constexpr std::uint32_t kLiarIp = 0x7F000002;
constexpr std::uint32_t kOtherIp = 0x7F000003;

pm::BlockRef Block(std::uint32_t file_id, std::uint32_t part) {
  const std::uint32_t start = part * kBlock;
  return {file_id, part, start, static_cast<std::uint32_t>(std::min<std::size_t>(kBlock, kFileBytes - start))};
}

std::string FullBitmap() {
  std::string bits((kBlocks + 7) / 8, '\0');
  for (std::uint32_t i = 0; i < kBlocks; ++i) bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
  return bits;
}

// The tracker and a one-file task behind the slow CDN; each test starts the
// leecher as it needs it, then its scripted peers, then an honest seeder.
class HostileSwarm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tracker_.up()) << Tail(tracker_.Output());
    task_ = std::make_unique<SwarmTask>(std::vector<std::pair<std::string, std::size_t>>{{"data/a.pak", kFileBytes}},
                                        51, kBlock, "64k", tracker_.Address());
    ASSERT_TRUE(task_->ok()) << task_->why();
  }

  // Starts the leecher (extra arguments appended) and learns its peer port.
  void StartLeecher(const std::vector<std::string>& extra = {}) {
    leecher_ = std::make_unique<Core>(leecher_work_.path());
    ASSERT_TRUE(leecher_->Start(CoreArgs(leecher_dir(), task_->Url(), extra)));
    ASSERT_TRUE(leecher_->WaitState(protocol::kDownloading, kSwarmWaitMs));
    const auto port = ListenPort(*leecher_);
    ASSERT_TRUE(port.has_value()) << "the leecher does not listen for peers";
    port_ = *port;
  }

  std::string leecher_dir() const { return leecher_work_ / "dl"; }

  // Sends our handshake, then answers the leecher's bitmap requests with
  // "every block"; the file id of the task's file, nothing on failure.
  std::optional<std::uint32_t> JoinClaimingEverything(ScriptedPeer& peer,
                                                      std::uint32_t source_ip = platform::net::kLoopbackIpv4) {
    if (!peer.Connect(port_, 0, 5000, source_ip) || !peer.Handshake()) return std::nullopt;
    auto request = peer.ReceiveType(pm::kFileBitMapRequest, kAnswerMs);
    if (!request) return std::nullopt;
    const pm::Decoded d = pm::Decode(*request);
    if (!d.ok()) return std::nullopt;
    const std::uint32_t file_id = std::get<pm::FileBitMapRequest>(d.message).file_id;
    peer.Send(pm::EncodeFileBitMapReport(peer.Header(pm::kFileBitMapReport), file_id, 0, FullBitmap()));
    return file_id;
  }

  // An honest seeder joins and the leecher finishes with the right bytes,
  // some of them from peers.
  void SeederFinishesTheJob() {
    task_->Place(seeder_work_ / "dl");
    seeder_ = std::make_unique<Core>(seeder_work_.path());
    ASSERT_TRUE(seeder_->Start(CoreArgs(seeder_work_ / "dl", task_->Url())));
    ASSERT_TRUE(leecher_->WaitState(protocol::kDownloadCompleted, kSwarmWaitMs)) << Tail(tracker_.Output());
    EXPECT_EQ(task_->Differences(leecher_dir()), "");
    const auto from_peers = AskNumber(*leecher_, "cp2pdbs", "CurrentP2pDownloadBytes");
    ASSERT_TRUE(from_peers.has_value());
    EXPECT_GT(*from_peers, 0u);
  }

  // A fresh peer asks the leecher for a block and gets its right bytes.
  void LeecherServes(std::uint32_t file_id, std::uint32_t part) {
    ScriptedPeer check(kCheckUid);
    ASSERT_TRUE(check.Connect(port_));
    ASSERT_TRUE(check.Handshake());
    check.Send(pm::EncodeReqFilePart(check.Header(pm::kReqFilePart), Block(file_id, part)));
    auto answer = check.ReceiveType(pm::kReqFilePartSend, kAnswerMs);
    ASSERT_TRUE(answer.has_value()) << "no block came back";
    const pm::Decoded d = pm::Decode(*answer);
    ASSERT_TRUE(d.ok());
    const auto& send = std::get<pm::ReqFilePartSend>(d.message);
    EXPECT_EQ(send.block, Block(file_id, part));
    EXPECT_TRUE(send.data == task_->files().files.at("data/a.pak").substr(send.block.start, send.block.length));
  }

  TrackerProcess tracker_;
  std::unique_ptr<SwarmTask> task_;
  TempDir leecher_work_, seeder_work_;
  std::unique_ptr<Core> leecher_, seeder_;
  std::uint16_t port_ = 0;
};

// Claims every block, then answers no request. The leecher has no CDN: once
// the seeder has given every Free block, the blocks the staller holds are
// asked of the seeder as end-game copies, the leecher finishes, and the
// staller's link ends at the request time-out.
TEST_F(HostileSwarm, PeerThatStallsAfterTheHandshake) {
  ASSERT_NO_FATAL_FAILURE(StartLeecher({"-HttpThread", "0"}));
  ScriptedPeer staller(kStallUid);
  const auto file_id = JoinClaimingEverything(staller);
  ASSERT_TRUE(file_id.has_value());
  auto request = staller.ReceiveType(pm::kReqFilePart, kAnswerMs);
  ASSERT_TRUE(request.has_value()) << "the leecher never asked the staller for a block";
  const pm::Decoded d = pm::Decode(*request);
  ASSERT_TRUE(d.ok());
  const std::uint32_t held = std::get<pm::ReqFilePart>(d.message).block.part_id;

  // The staller stays connected and silent.
  ASSERT_NO_FATAL_FAILURE(SeederFinishesTheJob());
  // It was cut off: the requests sent with the first one (a link's window
  // at most) are all it got, and its connection ends.
  std::size_t more = 0;
  const std::uint64_t until = platform::clock::SteadyMs() + zelt::kPeerRequestTimeoutMs + kAnswerMs;
  while (!staller.closed() && platform::clock::SteadyMs() < until) {
    if (staller.ReceiveType(pm::kReqFilePart, 1000).has_value()) ++more;
  }
  EXPECT_LT(more, zelt::kMaxRequestsInFlight);
  EXPECT_TRUE(staller.closed()) << "the staller still holds a link";
  ASSERT_NO_FATAL_FAILURE(LeecherServes(*file_id, held));
}

// Two peers pour messages into the leecher for a few seconds: one sends
// bitmaps and block-complete notices and reads what comes back, the other
// adds block requests and never reads the blocks it asked for. Whoever is
// dropped comes back. The leecher's memory stays bounded, it
// finishes, and it still serves a well-behaved peer afterwards.
TEST_F(HostileSwarm, PeerThatFloodsBitmapsAndRequests) {
  ASSERT_NO_FATAL_FAILURE(StartLeecher());
  struct Flooder {
    std::unique_ptr<ScriptedPeer> peer;
    bool reads;     // drains the leecher's answers
    bool requests;  // asks for blocks besides the bitmaps and notices
    int joins = 0;
    bool gone = false;  // could not join again
    std::uint64_t sent = 0;
  };
  std::vector<Flooder> flooders;
  flooders.push_back({std::make_unique<ScriptedPeer>(kFloodUid), true, false});
  flooders.push_back({std::make_unique<ScriptedPeer>(kFloodUid + 1), false, true});
  std::optional<std::uint32_t> file_id;
  for (Flooder& f : flooders) {
    file_id = JoinClaimingEverything(*f.peer);
    ASSERT_TRUE(file_id.has_value());
    f.joins = 1;
  }
  const auto baseline = ResidentKb(leecher_->pid());
  ASSERT_TRUE(baseline.has_value());
  std::uint64_t highest = *baseline;
  const std::string bitmap = FullBitmap();

  const std::uint32_t start = platform::clock::TickCount();
  std::uint32_t part = 0;
  while (platform::clock::TickCount() - start < kFloodMs) {
    for (Flooder& f : flooders) {
      if (f.gone) continue;
      ScriptedPeer& p = *f.peer;
      if (p.closed()) {
        // Dropped: join again from a new port, as a reconnecting pest would.
        f.peer = std::make_unique<ScriptedPeer>(p.uid());
        if (JoinClaimingEverything(*f.peer))
          ++f.joins;
        else
          f.gone = true;
        continue;
      }
      for (int i = 0; i < 64 && p.queued() < (1u << 20); ++i, part = (part + 1) % kBlocks) {
        std::vector<std::string> messages = {
            pm::EncodeFileBitMapReport(p.Header(pm::kFileBitMapReport), *file_id, 0, bitmap),
            pm::EncodeFileBlockComplete(p.Header(pm::kFileBlockComplete), Block(*file_id, part)),
        };
        if (f.requests) messages.push_back(pm::EncodeReqFilePart(p.Header(pm::kReqFilePart), Block(*file_id, part)));
        for (const std::string& m : messages) {
          p.Send(m);
          f.sent += m.size();
        }
      }
      if (f.reads) p.Drain();
    }
    if (auto rss = ResidentKb(leecher_->pid())) highest = std::max(highest, *rss);
    platform::clock::SleepMs(1);
  }
  for (Flooder& f : flooders) f.peer->Close();
  ASSERT_TRUE(platform::process::IsAlive(leecher_->pid()));
  EXPECT_LT(highest - *baseline, kFloodGrowthKb)
      << "resident memory grew from " << *baseline << " KiB to " << highest << " KiB";
  for (const Flooder& f : flooders)
    std::cout << "flooder (reads=" << f.reads << " requests=" << f.requests << "): " << f.sent
              << " bytes queued, joined " << f.joins << " times\n";
  std::cout << "leecher resident memory: " << *baseline << " KiB before, at most " << highest << " KiB\n";

  ASSERT_NO_FATAL_FAILURE(SeederFinishesTheJob());
  ASSERT_NO_FATAL_FAILURE(LeecherServes(*file_id, kBlocks - 1));
}

// Answers requests with bytes that fail the block's MD5, from an address of
// its own (127.0.0.2): its link is dropped, a new connection from that IP is
// refused whatever its source port and whatever uid it claims, another IP is
// still welcome, and the blocks come from elsewhere.
TEST_F(HostileSwarm, PeerThatSendsCorruptBlocks) {
  ASSERT_NO_FATAL_FAILURE(StartLeecher());
  ScriptedPeer liar(kCorruptUid);
  const auto file_id = JoinClaimingEverything(liar, kLiarIp);
  ASSERT_TRUE(file_id.has_value());
  const std::uint16_t liar_port = liar.local_port();
  int lies = 0;
  const std::uint32_t start = platform::clock::TickCount();
  while (!liar.closed() && platform::clock::TickCount() - start < static_cast<std::uint32_t>(kAnswerMs)) {
    auto m = liar.Next(200);
    if (!m || pm::TypeOf(*m) != pm::kReqFilePart) continue;
    const pm::Decoded d = pm::Decode(*m);
    ASSERT_TRUE(d.ok());
    const pm::BlockRef block = std::get<pm::ReqFilePart>(d.message).block;
    liar.Send(pm::EncodeReqFilePartSend(liar.Header(pm::kReqFilePartSend), block,
                                        test::Content(block.length, 7777 + block.part_id)));
    ++lies;
  }
  ASSERT_GT(lies, 0) << "the leecher never asked the liar for a block";
  EXPECT_TRUE(liar.closed()) << "the leecher kept the link after " << lies << " corrupt blocks";
  liar.Close();

  struct Case {
    const char* what;
    std::int32_t uid;
    std::uint32_t ip;
    bool same_port;
    bool welcome;
  };
  const Case cases[] = {
      {"the liar's address under another uid", kCorruptUid + 1, kLiarIp, true, false},
      {"the liar's IP from another port", kCorruptUid + 2, kLiarIp, false, false},
      {"the liar's uid from another IP", kCorruptUid, kOtherIp, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer again(c.uid);
    ASSERT_TRUE(test::WaitUntil([&] { return again.Connect(port_, c.same_port ? liar_port : 0, 5000, c.ip); },
                                kAnswerMs, 100));
    EXPECT_EQ(again.Handshake(3000), c.welcome);
    if (!c.welcome) {
      // Refused: the connection ends without a word from the leecher.
      EXPECT_FALSE(again.Next(kAnswerMs).has_value());
      EXPECT_TRUE(again.closed());
    }
  }

  ASSERT_NO_FATAL_FAILURE(SeederFinishesTheJob());
}

}  // namespace
}  // namespace kestra::swarm
