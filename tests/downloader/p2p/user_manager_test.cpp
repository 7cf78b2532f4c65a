// The user manager against scripted peers: real TCP sockets on 127.0.0.1
// driven by the test with the peer messages, a real file system in a
// temporary directory, the poller turning on a thread of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "downloader/net/frame_codec.h"
#include "downloader/p2p/download_store.h"
#include "downloader/p2p/peer_messages.h"
#include "downloader/p2p/user_manager.h"
#include "downloader/storage/file_system.h"
#include "platform/net.h"
#include "tests/downloader/storage/storage_fixture.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace zelt {
namespace {

namespace pm = peer_msg;
namespace tm = tracker_msg;
namespace pn = platform::net;
using kestra::test::ScriptedPeer;
using kestra::test::WaitUntil;

constexpr std::int32_t kOwnUid = 100;
// File 1: two blocks of 1100000 bytes and a short one; two such blocks never
// fit a link's queue together. File 2: small blocks, four unless a test asks
// for more.
constexpr std::uint32_t kBigBlock = 1100000;
constexpr std::uint32_t kSmallBlock = 4096;

class TestHost : public IUserManagerHost {
 public:
  std::int32_t OwnUid() override { return kOwnUid; }
  std::uint32_t OwnToken() override { return 77; }
  std::uint32_t NextSeq() override { return seq++; }
  void RequestPeerInfo() override { ++peer_requests; }
  bool SendHolepunchRequest(const tm::PeerRecord& target) override {
    holepunches.push_back(target);
    return true;
  }
  std::uint32_t DownloadLimit() override { return BandwidthLimiter::kUnlimited; }
  std::uint32_t UploadLimit() override { return BandwidthLimiter::kUnlimited; }

  std::uint32_t seq = 0;
  int peer_requests = 0;
  std::vector<tm::PeerRecord> holepunches;
};

// One side of the test: a file system holding all of file 1 (unless
// have_big is false) and block 0 of file 2, the user manager over it
// listening on loopback, and the turn.
class Side {
 public:
  // tick: the clock of the turn (the system's tick by default).
  explicit Side(UserManagerTiming timing = {}, std::uint32_t small_blocks = 4,
                basicnet::NetPoller::TickSource tick = {}, std::uint32_t listen_ip = pn::kLoopbackIpv4,
                bool have_big = true)
      : poller_(std::move(tick)) {
    fs_.Configure(dir_.path() + "/", 1);
    big_ = kestra::test::Content(2 * kBigBlock + 5000, 3);
    small_ = kestra::test::Content(std::size_t{small_blocks} * kSmallBlock, 4);
    EXPECT_TRUE(fs_.AddMultipleFiles(
        {test::MakeEntry(1, "big.bin", big_, kBigBlock), test::MakeEntry(2, "small.bin", small_, kSmallBlock)}));
    if (have_big) fs_.Write(1, big_.data(), 0, static_cast<std::uint32_t>(big_.size()));
    fs_.Write(2, small_.data(), 0, kSmallBlock);
    store_ = MakeFileSystemStore(fs_);
    scheduler_ = std::make_unique<BlockScheduler>(*store_, 7u);
    users_ = std::make_unique<UserManager>(poller_, *store_, host_, *scheduler_, [] { return 7u; }, timing);
    store_->SetCompletionListener(users_->CompletionListener());
    port_ = users_->ListenPeer(listen_ip);
    EXPECT_NE(port_, 0);
    turn_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
          if (!paused_) Turn();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~Side() {
    stop_ = true;
    turn_.join();
    users_.reset();
    fs_.DrainWrites();
  }

  // For the checks that nothing arrives: the background turns stop, the
  // test runs n turns itself (everything they send is on the socket once
  // they return), f looks, and the background turns go on. A check that
  // waits instead would also pass on a machine too slow to turn at all.
  template <typename F>
  auto AfterTurns(int n, F f) {
    {
      std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
      paused_ = true;
    }
    for (int i = 0; i < n; ++i) {
      std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
      Turn();
    }
    auto result = f();
    std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
    paused_ = false;
    return result;
  }

  // Runs f under the poller's lock.
  template <typename F>
  auto Locked(F f) {
    std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
    return f(*users_, host_);
  }
  BlockState State(std::uint32_t file, std::uint32_t index) { return fs_.FindFile(file)->block(index)->state(); }
  std::string Slice(std::uint32_t file, std::uint32_t index) {
    const std::string& all = file == 1 ? big_ : small_;
    const std::uint32_t size = file == 1 ? kBigBlock : kSmallBlock;
    return all.substr(std::size_t{index} * size, size);
  }
  pm::BlockRef Ref(std::uint32_t file, std::uint32_t index) {
    const std::string s = Slice(file, index);
    const std::uint32_t size = file == 1 ? kBigBlock : kSmallBlock;
    return {file, index, index * size, static_cast<std::uint32_t>(s.size())};
  }
  FileSystem& fs() { return fs_; }
  BlockScheduler& scheduler() { return *scheduler_; }
  std::uint16_t port() const { return port_; }

 private:
  kestra::test::TempDir dir_;
  FileSystem fs_;
  std::string big_, small_;
  std::unique_ptr<IDownloadStore> store_;
  std::unique_ptr<BlockScheduler> scheduler_;
  basicnet::NetPoller poller_;
  TestHost host_;
  std::unique_ptr<UserManager> users_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  bool paused_ = false;  // under the poller's lock
  std::thread turn_;

  // One turn of the driver: the sockets, then the manager's tick (under the
  // poller's lock).
  void Turn() {
    poller_.Poll();
    users_->Tick(!store_->IsComplete());
  }
};

// Turns enough for any answer to a message that already arrived.
constexpr int kQuietTurns = 20;
// How long a look at the socket waits once the turns are done.
constexpr int kLookMs = 50;

constexpr std::int32_t kPeerUid = 5;
// How long a scripted peer's send may wait for room.
constexpr int kSendWaitMs = 3000;

// A peer played by the test over a link it holds; each send goes out whole
// before the test goes on.
ScriptedPeer PeerOver(pn::Socket socket) {
  ScriptedPeer peer(std::move(socket), kPeerUid);
  peer.set_send_wait(kSendWaitMs);
  return peer;
}
ScriptedPeer PeerTo(std::uint16_t port) { return PeerOver(pn::ConnectTcp({pn::kLoopbackIpv4, port}, 3000)); }

// What a peer sends right after connecting, and whether the link survives.
struct OpeningCase {
  const char* name;
  std::vector<std::string> messages;
  bool kept;
};

std::string WithUid(std::string m, std::uint32_t uid) {
  for (int k = 0; k < 4; ++k) m[8 + k] = static_cast<char>((uid >> (8 * k)) & 0xFF);
  return m;
}

TEST(UserManagerPeers, OpeningMessagesKeepOrEndTheLink) {
  const auto head = [](std::uint32_t type) { return pm::Header(type, 1, 5, 5); };
  const std::string version = pm::EncodeProtocalVersion(head(pm::kProtocalVersion));
  std::string bad_bitmap = pm::EncodeFileBitMapReport(head(pm::kFileBitMapReport), 2, 0, std::string(1, '\x0E'));
  bad_bitmap[28] = 2;  // n says two bytes, one follows
  const std::vector<OpeningCase> cases = {
      {"version 2", {version}, true},
      {"version 3", {pm::EncodeProtocalVersion(head(pm::kProtocalVersion), 3)}, false},
      {"negative uid", {WithUid(version, 0xFFFFFFFEu)}, false},
      {"uid of our own", {WithUid(version, kOwnUid)}, false},
      {"request before the version", {pm::EncodeFileBitMapRequest(head(pm::kFileBitMapRequest), 1)}, false},
      {"unknown type", {version, WithUid(std::string(20, '\0'), 5)}, false},
      {"second version", {version, version}, false},
      {"bitmap n not its length", {version, bad_bitmap}, false},
      {"bitmap of an unknown file",
       {version, pm::EncodeFileBitMapReport(head(pm::kFileBitMapReport), 9, 0, "\x01")}, false},
      {"good bitmap", {version, pm::EncodeFileBitMapReport(head(pm::kFileBitMapReport), 2, 0, "\x00")}, true},
      {"request of an unknown file", {version, pm::EncodeReqFilePart(head(pm::kReqFilePart), {9, 0, 0, 10})}, false},
      {"request with a wrong start", {version, pm::EncodeReqFilePart(head(pm::kReqFilePart), {2, 1, 1, kSmallBlock})},
       false},
      {"request past the last block",
       {version, pm::EncodeReqFilePart(head(pm::kReqFilePart), {2, 4, 4 * kSmallBlock, kSmallBlock})}, false},
      {"send longer than its block",
       {version, pm::EncodeReqFilePartSend(head(pm::kReqFilePartSend), {2, 1, kSmallBlock, 0},
                                           std::string(kSmallBlock + 1, 'x'))},
       false},
      {"completion of a block past the end",
       {version, pm::EncodeFileBlockComplete(head(pm::kFileBlockComplete), {2, 9, 0, 1})}, false},
      {"cancel without a request", {version, pm::EncodeCancelRequest(head(pm::kCancelRequest))}, true},
  };
  Side side;
  std::uint32_t uid = 10;
  for (const OpeningCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case under a uid of its own: the link of the case before may
    // still be going away.
    ++uid;
    ScriptedPeer peer = PeerTo(side.port());
    ASSERT_TRUE(peer.connected());
    for (const std::string& m : c.messages) ASSERT_TRUE(peer.Send(m.size() >= 20 && m[8] == 5 ? WithUid(m, uid) : m));
    if (c.kept) {
      // Still answered: the bitmap of file 2 comes back.
      ASSERT_TRUE(peer.Send(WithUid(pm::EncodeFileBitMapRequest(head(pm::kFileBitMapRequest), 2), uid)));
      auto report = peer.Expect<pm::FileBitMapReport>(pm::kFileBitMapReport);
      ASSERT_TRUE(report);
      EXPECT_EQ(report->bitmap, std::string(1, '\x01'));
    } else {
      EXPECT_TRUE(peer.WaitClosed());
    }
  }
  // Nothing of a link stays behind once its socket is gone.
  EXPECT_TRUE(WaitUntil([&] {
    return side.Locked([](UserManager& u, TestHost&) { return u.user_count() + u.accepted_count(); }) == 0;
  }));
}

TEST(UserManagerPeers, HandshakeAsksForTheBitmapsOfIncompleteFilesOnly) {
  Side side;
  ScriptedPeer peer = PeerTo(side.port());
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  auto ask = peer.Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->file_id, 2u);  // file 1 is complete
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.user_count(); }), 1u);
}

TEST(UserManagerPeers, SecondLinkWithTheSameUidIsDropped) {
  Side side;
  ScriptedPeer first = PeerTo(side.port());
  ASSERT_TRUE(first.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ScriptedPeer second = PeerTo(side.port());
  ASSERT_TRUE(second.Send(pm::EncodeProtocalVersion(second.Header(pm::kProtocalVersion))));
  EXPECT_TRUE(second.WaitClosed());
  // The first is untouched.
  ASSERT_TRUE(first.Send(pm::EncodeFileBitMapRequest(first.Header(pm::kFileBitMapRequest), 1)));
  EXPECT_TRUE(first.Expect<pm::FileBitMapReport>(pm::kFileBitMapReport));
}

TEST(UserManagerPeers, ServesBlocksInTurnAndAnswersFail) {
  Side side;
  ScriptedPeer peer = PeerTo(side.port());
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  // Two big requests in one write: the first block fills the queue, the
  // second waits for room and follows it.
  ASSERT_TRUE(peer.SendRaw(EncodeFrame(pm::EncodeReqFilePart(peer.Header(pm::kReqFilePart), side.Ref(1, 0))) +
                           EncodeFrame(pm::EncodeReqFilePart(peer.Header(pm::kReqFilePart), side.Ref(1, 1)))));
  for (std::uint32_t index : {0u, 1u}) {
    auto block = peer.Expect<pm::ReqFilePartSend>(pm::kReqFilePartSend);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->block, side.Ref(1, index));
    EXPECT_TRUE(block->data == side.Slice(1, index));
  }

  // A block we do not have: FAIL.
  ASSERT_TRUE(peer.Send(pm::EncodeReqFilePart(peer.Header(pm::kReqFilePart), side.Ref(2, 3))));
  auto fail = peer.Expect<pm::ReqFilePartAck>(pm::kReqFilePartAck);
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->code, pm::kReplyFail);
  // The short last block of file 1 is served whole.
  ASSERT_TRUE(peer.Send(pm::EncodeReqFilePart(peer.Header(pm::kReqFilePart), side.Ref(1, 2))));
  auto last = peer.Expect<pm::ReqFilePartSend>(pm::kReqFilePartSend);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->data == side.Slice(1, 2));
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.uploaded_bytes(); }), 2 * kBigBlock + 5000u);
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.Counts().upload_users; }), 1);
}

// A peer that asks for far more than it reads: a bounded number of its
// requests wait for room, the others are refused BUSY, and the link stays.
TEST(UserManagerPeers, RequestsBeyondTheWaitingBoundAreAnsweredBusy) {
  Side side;
  ScriptedPeer peer = PeerTo(side.port());
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  constexpr int kAsked = 64;  // far more big blocks than the socket buffers hold
  std::string burst;
  for (int i = 0; i < kAsked; ++i) {
    burst += EncodeFrame(pm::EncodeReqFilePart(peer.Header(pm::kReqFilePart), side.Ref(1, i % 2)));
  }
  ASSERT_TRUE(peer.SendRaw(burst));
  int served = 0, busy = 0;
  while (served + busy < kAsked) {
    auto m = peer.Next();
    ASSERT_TRUE(m) << served << " served, " << busy << " busy";
    const pm::Decoded d = pm::Decode(*m);
    ASSERT_TRUE(d.ok());
    if (const auto* s = std::get_if<pm::ReqFilePartSend>(&d.message)) {
      ASSERT_TRUE(s->data == side.Slice(1, s->block.part_id)) << s->block.part_id;
      // Served in the order asked: 0, 1, 0, ...
      EXPECT_EQ(s->block.part_id, static_cast<std::uint32_t>(served % 2));
      ++served;
    } else if (const auto* a = std::get_if<pm::ReqFilePartAck>(&d.message)) {
      EXPECT_EQ(a->code, pm::kReplyBusy);
      ++busy;
    }
  }
  EXPECT_GT(busy, 0);
  EXPECT_GT(served, static_cast<int>(kMaxWaitingRequests));
  ASSERT_TRUE(peer.Send(pm::EncodeFileBitMapRequest(peer.Header(pm::kFileBitMapRequest), 1)));
  EXPECT_TRUE(peer.Expect<pm::FileBitMapReport>(pm::kFileBitMapReport));
}

// The scripted peer has blocks 1..3 of file 2 and answers the manager's requests.
struct Offer {
  ScriptedPeer& peer;
  Side& side;
  // The next request of the manager.
  std::optional<pm::BlockRef> NextRequest() {
    auto r = peer.Expect<pm::ReqFilePart>(pm::kReqFilePart);
    if (!r) return std::nullopt;
    return r->block;
  }
  bool Answer(const pm::BlockRef& b, std::string data) {
    return peer.Send(pm::EncodeReqFilePartSend(peer.Header(pm::kReqFilePartSend), b, data));
  }
};

TEST(UserManagerPeers, FetchesOfferedBlocksPipelined) {
  Side side;
  ScriptedPeer peer = PeerTo(side.port());
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ASSERT_TRUE(peer.Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
  ASSERT_TRUE(peer.Send(pm::EncodeFileBitMapReport(peer.Header(pm::kFileBitMapReport), 2, 0, "\x0E")));
  Offer offer{peer, side};
  // All three asked at once (equally rare: in the scheduler's order), each
  // Allocated, nothing asked twice.
  std::vector<pm::BlockRef> asked;
  std::set<std::uint32_t> parts;
  for (int k = 0; k < 3; ++k) {
    auto r = offer.NextRequest();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->part_id >= 1 && r->part_id <= 3) << r->part_id;
    EXPECT_EQ(*r, side.Ref(2, r->part_id));
    EXPECT_EQ(side.State(2, r->part_id), BlockState::kAllocated);
    parts.insert(r->part_id);
    asked.push_back(*r);
  }
  EXPECT_EQ(parts.size(), 3u);
  EXPECT_FALSE(side.AfterTurns(kQuietTurns, [&] { return static_cast<bool>(peer.Next(kLookMs)); }));
  for (const pm::BlockRef& r : asked) ASSERT_TRUE(offer.Answer(r, side.Slice(2, r.part_id)));
  ASSERT_TRUE(WaitUntil([&] { return side.fs().IsComplete(); }));
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.downloaded_bytes(); }), 3u * kSmallBlock);
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.Counts().download_users; }), 1);
}

TEST(UserManagerPeers, BlockCompletedElsewhereIsIgnoredAndTheLinkKept) {
  Side side;
  ScriptedPeer peer = PeerTo(side.port());
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ASSERT_TRUE(peer.Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
  ASSERT_TRUE(peer.Send(pm::EncodeFileBitMapReport(peer.Header(pm::kFileBitMapReport), 2, 0, "\x08")));
  Offer offer{peer, side};
  auto r = offer.NextRequest();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->part_id, 3u);
  // Another source completes the block first.
  side.fs().Write(2, side.Slice(2, 3).data(), r->start, r->length);
  ASSERT_NE(side.State(2, 3), BlockState::kFree);
  ASSERT_NE(side.State(2, 3), BlockState::kAllocated);
  // Even wrong bytes for a complete block are not looked at.
  ASSERT_TRUE(offer.Answer(*r, std::string(r->length, 'z')));
  ASSERT_TRUE(peer.Send(pm::EncodeFileBitMapRequest(peer.Header(pm::kFileBitMapRequest), 2)));
  auto report = peer.Expect<pm::FileBitMapReport>(pm::kFileBitMapReport);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->bitmap, std::string(1, '\x09'));
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.downloaded_bytes(); }), 0u);
  const auto seen = peer.LocalAddress();
  ASSERT_TRUE(seen);
  EXPECT_FALSE(side.Locked([&](UserManager& u, TestHost&) { return u.IsRefused(*seen); }));
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.user_count(); }), 1u);
}

// Blocks this large go into the store on a worker, not on the poller's
// thread: the outcome is the same. A good block is taken and counted once
// its bytes are in; a corrupt one ends the link and refuses its address.
TEST(UserManagerPeers, LargeBlocksTakenOffThePollersThreadCountOrBanAsBefore) {
  ASSERT_GE(kBigBlock, kMinIntakeBlockBytes);
  Side side({}, 4, {}, pn::kLoopbackIpv4, /*have_big=*/false);
  ScriptedPeer peer = PeerTo(side.port());
  const auto seen = peer.LocalAddress();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ASSERT_TRUE(peer.Send(pm::EncodeFileBitMapReport(peer.Header(pm::kFileBitMapReport), 1, 0, "\x03")));
  Offer offer{peer, side};
  std::vector<pm::BlockRef> asked;
  while (asked.size() < 2) {
    auto r = offer.NextRequest();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->file_id == 1 && r->part_id <= 1) << r->file_id << "[" << r->part_id << "]";
    asked.push_back(*r);
  }
  ASSERT_NE(asked[0].part_id, asked[1].part_id);
  // The first asked comes whole: taken, counted, and the link stays.
  ASSERT_TRUE(offer.Answer(asked[0], side.Slice(1, asked[0].part_id)));
  ASSERT_TRUE(WaitUntil([&] {
    const BlockState s = side.State(1, asked[0].part_id);
    return s == BlockState::kVerified || s == BlockState::kWritten;
  }));
  ASSERT_TRUE(WaitUntil([&] { return side.Locked([](UserManager& u, TestHost&) { return u.downloaded_bytes(); }) ==
                                     kBigBlock; }));
  EXPECT_EQ(side.scheduler().Holders(1, asked[0].part_id), 0u);
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.user_count(); }), 1u);
  // The second fails its MD5: the link ends and its address is refused.
  std::string bad = side.Slice(1, asked[1].part_id);
  bad[kBigBlock / 2] = static_cast<char>(bad[kBigBlock / 2] ^ 1);
  ASSERT_TRUE(offer.Answer(asked[1], bad));
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_TRUE(side.Locked([&](UserManager& u, TestHost&) { return u.IsRefused(*seen); }));
  EXPECT_EQ(side.State(1, asked[1].part_id), BlockState::kFree);
  EXPECT_EQ(side.scheduler().Holders(1, asked[1].part_id), 0u);
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.downloaded_bytes(); }), kBigBlock);
}

TEST(UserManagerPeers, CorruptBlockFromAnAcceptedPeerDropsItAndRefusesItsAddress) {
  Side side;
  ScriptedPeer peer = PeerTo(side.port());
  const auto seen = peer.LocalAddress();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ASSERT_TRUE(peer.Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
  ASSERT_TRUE(peer.Send(pm::EncodeFileBitMapReport(peer.Header(pm::kFileBitMapReport), 2, 0, "\x0E")));
  Offer offer{peer, side};
  auto r = offer.NextRequest();
  ASSERT_TRUE(r);
  std::string bad = side.Slice(2, r->part_id);
  bad[100] = static_cast<char>(bad[100] ^ 1);
  ASSERT_TRUE(offer.Answer(*r, bad));
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_EQ(side.State(2, r->part_id), BlockState::kFree);
  EXPECT_TRUE(side.Locked([&](UserManager& u, TestHost&) { return u.IsRefused(*seen); }));
  // Its IP too, from any port, for a while.
  const pn::Address other_port{seen->ip, static_cast<std::uint16_t>(seen->port + 1)};
  EXPECT_TRUE(side.Locked([&](UserManager& u, TestHost&) { return u.IsRefused(other_port); }));
  ScriptedPeer again = PeerTo(side.port());
  EXPECT_TRUE(again.WaitClosed()) << "a new source port got back in";
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.downloaded_bytes(); }), 0u);
}

// A listening scripted peer the manager connects to.
class ListeningPeer {
 public:
  ListeningPeer() : listener_(pn::ListenTcp({pn::kLoopbackIpv4, 0})) {}
  std::uint16_t port() const { return listener_.LocalAddress()->port; }
  tm::PeerRecord Record(std::int32_t uid) const {
    return {uid, pn::kLoopbackIpv4, port(), pn::kLoopbackIpv4, port()};
  }
  std::optional<ScriptedPeer> Accept(int timeout_ms = 5000, pn::Address* from = nullptr) {
    pn::Socket s = pn::AcceptWithin(listener_, timeout_ms);
    if (!s.IsOpen()) return std::nullopt;
    if (from != nullptr) *from = s.PeerAddress().value_or(pn::Address{});
    return PeerOver(std::move(s));
  }

 private:
  pn::Socket listener_;
};

// A core pinned to one address (-LocalIp) reaches its peers from that address,
// not from whichever one the kernel would pick.
TEST(UserManagerPeers, LinksWeStartComeFromTheListenersAddress) {
  const std::uint32_t pinned = pn::kLoopbackIpv4 + 2;  // 127.0.0.3
  for (const std::uint32_t listen_ip : {pinned, pn::kLoopbackIpv4}) {
    const std::string ip = pn::Address{listen_ip, 0}.IpText();
    SCOPED_TRACE(ip);
    Side side({}, 4, {}, listen_ip);
    ListeningPeer far;
    ASSERT_TRUE(side.Locked([&](UserManager& u, TestHost&) { return u.AddPeerInfo(far.Record(42), false); }));
    pn::Address from;
    ASSERT_TRUE(far.Accept(5000, &from));
    EXPECT_EQ(from.IpText(), ip);
  }
}

TEST(UserManagerPeers, CorruptBlockFromAPeerWeCalledRefusesItsAddressBothWays) {
  Side side;
  ListeningPeer far;
  const tm::PeerRecord record = far.Record(42);
  ASSERT_TRUE(side.Locked([&](UserManager& u, TestHost&) { return u.AddPeerInfo(record, false); }));
  auto peer = far.Accept();
  ASSERT_TRUE(peer);
  peer->set_uid(42);
  auto v = peer->Expect<pm::ProtocalVersion>(pm::kProtocalVersion);
  ASSERT_TRUE(v);
  ASSERT_TRUE(peer->Send(pm::EncodeProtocalVersion(peer->Header(pm::kProtocalVersion))));
  ASSERT_TRUE(peer->Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
  ASSERT_TRUE(peer->Send(pm::EncodeFileBitMapReport(peer->Header(pm::kFileBitMapReport), 2, 0, "\x02")));
  Offer offer{*peer, side};
  auto r = offer.NextRequest();
  ASSERT_TRUE(r);
  ASSERT_TRUE(offer.Answer(*r, std::string(r->length, 'q')));
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_EQ(side.State(2, 1), BlockState::kFree);
  // Refused: the record is not queued again, not as proven, not when the
  // tracker names it again, and nothing connects to it.
  EXPECT_TRUE(side.Locked([&](UserManager& u, TestHost&) {
    return u.IsRefused({record.tcp_ip, record.tcp_port});
  }));
  EXPECT_FALSE(side.Locked([&](UserManager& u, TestHost&) { return u.AddPeerInfo(record, false); }));
  EXPECT_FALSE(side.Locked([&](UserManager& u, TestHost&) { return u.AddPeerInfo(record, true); }));
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.queued_records(); }), 0u);
  EXPECT_FALSE(far.Accept(500));
}

TEST(UserManagerPeers, FailedConnectAsksTheTrackerForAHolePunchUnlessItWasOne) {
  struct Case {
    const char* name;
    bool holepunch;
    std::size_t requests;
  };
  for (const Case& c : {Case{"named by the tracker", false, 1}, Case{"asked to punch", true, 0}}) {
    SCOPED_TRACE(c.name);
    Side side;
    // A port where nothing listens: the connect is refused at once.
    std::uint16_t dead = 0;
    {
      ListeningPeer gone;
      dead = gone.port();
    }
    const tm::PeerRecord record{43, pn::kLoopbackIpv4, dead, pn::kLoopbackIpv4, dead};
    ASSERT_TRUE(side.Locked([&](UserManager& u, TestHost&) { return u.AddPeerInfo(record, c.holepunch); }));
    ASSERT_TRUE(WaitUntil([&] {
      return side.Locked([](UserManager& u, TestHost&) { return u.queued_records() == 0 && u.user_count() == 0 &&
                                                                !u.connecting(); });
    }));
    const std::vector<tm::PeerRecord> asked =
        side.Locked([](UserManager&, TestHost& h) { return h.holepunches; });
    ASSERT_EQ(asked.size(), c.requests);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0], record);
    }
    // Never transferred anything: not queued again as a proven peer.
    EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.queued_records(); }), 0u);
  }
}

TEST(UserManagerPeers, UnconnectableRecordsAreNeverQueued) {
  struct Case {
    const char* name;
    std::uint32_t ip;
    std::uint16_t port;
  };
  const Case cases[] = {{"any address", 0, 4000},           {"broadcast", 0xFFFFFFFFu, 4000},
                        {"multicast", 0xE0000001u, 4000},   {"multicast top", 0xEFFFFFFFu, 4000},
                        {"port 0", pn::kLoopbackIpv4, 0}};
  Side side;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(side.Locked([&](UserManager& u, TestHost&) {
      return u.AddPeerInfo({50, c.ip, c.port, c.ip, c.port}, false);
    }));
  }
  // Nor are our own uid and uids below 1.
  for (std::int32_t uid : {kOwnUid, 0, -3}) {
    EXPECT_FALSE(side.Locked([&](UserManager& u, TestHost&) {
      return u.AddPeerInfo({uid, pn::kLoopbackIpv4, 4000, pn::kLoopbackIpv4, 4000}, false);
    })) << uid;
  }
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.queued_records(); }), 0u);
}

TEST(UserManagerPeers, AtTheLimitAnIncomingLinkEvictsAConnectingOneElseIsRefused) {
  Side side;
  side.Locked([](UserManager& u, TestHost&) {
    u.SetLinkAmountLimit(1);
    return 0;
  });
  // A listener whose queue is full: our connect to it stays half open.
  pn::Socket full = pn::ListenTcp({pn::kLoopbackIpv4, 0}, 0);
  const std::uint16_t full_port = full.LocalAddress()->port;
  std::vector<pn::Socket> fillers;
  for (int i = 0; i < 3; ++i) fillers.push_back(pn::ConnectTcp({pn::kLoopbackIpv4, full_port}, 300));
  ASSERT_TRUE(side.Locked([&](UserManager& u, TestHost&) {
    return u.AddPeerInfo({44, pn::kLoopbackIpv4, full_port, pn::kLoopbackIpv4, full_port}, false);
  }));
  ASSERT_TRUE(WaitUntil([&] { return side.Locked([](UserManager& u, TestHost&) { return u.connecting(); }); }, 2000));

  ScriptedPeer incoming = PeerTo(side.port());
  ASSERT_TRUE(incoming.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.user_count(); }), 1u);
  EXPECT_FALSE(side.Locked([](UserManager& u, TestHost&) { return u.connecting(); }));

  // Nobody connecting now: the next one is refused, the first stays.
  ScriptedPeer refused = PeerTo(side.port());
  EXPECT_TRUE(refused.WaitClosed());
  ASSERT_TRUE(incoming.Send(pm::EncodeFileBitMapRequest(incoming.Header(pm::kFileBitMapRequest), 1)));
  EXPECT_TRUE(incoming.Expect<pm::FileBitMapReport>(pm::kFileBitMapReport));
}

// Another source giving the link's block back changes nothing: the block
// stays the link's until its answer comes.
TEST(UserManagerPeers, AnotherSourceCannotTakeTheLinksBlockBack) {
  Side side;
  ScriptedPeer peer = PeerTo(side.port());
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ASSERT_TRUE(peer.Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
  ASSERT_TRUE(peer.Send(pm::EncodeFileBitMapReport(peer.Header(pm::kFileBitMapReport), 2, 0, "\x08")));
  Offer offer{peer, side};
  auto r = offer.NextRequest();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, side.Ref(2, 3));
  const SourceId other = side.scheduler().NewSource();
  HttpBlockRef block{2, 3, r->start, r->length};
  side.scheduler().Release(other, block);
  side.scheduler().ReleaseAll(other);
  EXPECT_EQ(side.State(2, 3), BlockState::kAllocated);
  EXPECT_EQ(side.scheduler().Holders(2, 3), 1u);
  // An HTTP run finds nothing of it to take: blocks 1 and 2 only.
  const BlockScheduler::Run run = side.scheduler().PickHttpRun(other, 0, true, 10);
  ASSERT_EQ(run.blocks.size(), 2u);
  EXPECT_EQ(run.blocks.front().index, 1u);
  EXPECT_EQ(run.blocks.back().index, 2u);
  ASSERT_TRUE(offer.Answer(*r, side.Slice(2, 3)));
  EXPECT_TRUE(WaitUntil([&] { return side.State(2, 3) != BlockState::kAllocated; }));
  EXPECT_NE(side.State(2, 3), BlockState::kFree);
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.downloaded_bytes(); }), kSmallBlock);
}

// The peer's CancelRequest gives the link's blocks back; late data is still taken.
TEST(UserManagerPeers, PeersCancelGivesTheBlockBackAndLateDataIsStillTaken) {
  Side side;
  ScriptedPeer peer = PeerTo(side.port());
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ASSERT_TRUE(peer.Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
  ASSERT_TRUE(peer.Send(pm::EncodeFileBitMapReport(peer.Header(pm::kFileBitMapReport), 2, 0, "\x08")));
  Offer offer{peer, side};
  auto r = offer.NextRequest();
  ASSERT_TRUE(r);
  ASSERT_TRUE(peer.Send(pm::EncodeCancelRequest(peer.Header(pm::kCancelRequest))));
  // Given back, then asked for again: the link's only block.
  auto again = offer.NextRequest();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  ASSERT_TRUE(offer.Answer(*r, side.Slice(2, 3)));
  EXPECT_TRUE(WaitUntil([&] { return side.State(2, 3) != BlockState::kAllocated; }));
  EXPECT_NE(side.State(2, 3), BlockState::kFree);
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.downloaded_bytes(); }), kSmallBlock);
}

TEST(UserManagerPeers, BlocksCompletedHereAreAnnouncedToPeersThatLackThem) {
  Side side;
  ScriptedPeer lacks = PeerTo(side.port());
  ASSERT_TRUE(lacks.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ScriptedPeer has(PeerTo(side.port()));
  has.set_uid(6);
  ASSERT_TRUE(has.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ASSERT_TRUE(has.Send(pm::EncodeFileBitMapReport(has.Header(pm::kFileBitMapReport), 2, 0, "\x04")));
  ASSERT_TRUE(has.Expect<pm::ReqFilePart>(pm::kReqFilePart));
  // Block 2 of file 2 completes from another source.
  side.fs().Write(2, side.Slice(2, 2).data(), 2 * kSmallBlock, kSmallBlock);
  auto notice = lacks.Expect<pm::FileBlockComplete>(pm::kFileBlockComplete);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->block, side.Ref(2, 2));
  // The peer that has it is not told.
  EXPECT_FALSE(side.AfterTurns(
      kQuietTurns, [&] { return static_cast<bool>(has.Expect<pm::FileBlockComplete>(pm::kFileBlockComplete, kLookMs)); }));
}

}  // namespace
}  // namespace zelt

namespace zelt {
namespace {

// Both sides connect to each other at once: each keeps the link that the
// smaller uid started, so exactly one link remains.
TEST(UserManagerPeers, CrossingConnectsKeepTheLinkOfTheSmallerUid) {
  struct Case {
    const char* name;
    std::int32_t far_uid;
    bool incoming_kept;  // else our own outgoing link stays
  };
  for (const Case& c : {Case{"far side smaller", 42, true}, Case{"we are smaller", 420, false}}) {
    SCOPED_TRACE(c.name);
    Side side;
    ListeningPeer far;
    ASSERT_TRUE(side.Locked([&](UserManager& u, TestHost&) { return u.AddPeerInfo(far.Record(c.far_uid), false); }));
    auto ours = far.Accept();
    ASSERT_TRUE(ours);
    ours->set_uid(c.far_uid);
    ASSERT_TRUE(ours->Expect<pm::ProtocalVersion>(pm::kProtocalVersion));
    // Before answering our version, the far side's own call arrives.
    ScriptedPeer theirs = PeerTo(side.port());
    theirs.set_uid(c.far_uid);
    ASSERT_TRUE(theirs.Send(pm::EncodeProtocalVersion(theirs.Header(pm::kProtocalVersion))));
    ScriptedPeer& kept = c.incoming_kept ? theirs : *ours;
    ScriptedPeer& gone = c.incoming_kept ? *ours : theirs;
    EXPECT_TRUE(gone.WaitClosed());
    if (!c.incoming_kept) {
      ASSERT_TRUE(ours->Send(pm::EncodeProtocalVersion(ours->Header(pm::kProtocalVersion))));
    }
    ASSERT_TRUE(kept.Send(pm::EncodeFileBitMapRequest(kept.Header(pm::kFileBitMapRequest), 1)));
    EXPECT_TRUE(kept.Expect<pm::FileBitMapReport>(pm::kFileBitMapReport));
    EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.user_count() + u.accepted_count(); }), 1u);
  }
}

}  // namespace
}  // namespace zelt

namespace zelt {
namespace {

UserManagerTiming Quick() {
  UserManagerTiming t;
  t.clean_interval_ms = 300;
  t.request_timeout_ms = 300;
  return t;
}
const UserManagerTiming kQuick = Quick();

TEST(UserManagerPeers, AtTheLimitTheIdlestLinkIsCleanedEachInterval) {
  Side side(kQuick);
  side.Locked([](UserManager& u, TestHost&) {
    u.SetLinkAmountLimit(2);
    return 0;
  });
  ScriptedPeer idle = PeerTo(side.port());
  ASSERT_TRUE(idle.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ScriptedPeer busy = PeerTo(side.port());
  busy.set_uid(6);
  ASSERT_TRUE(busy.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  // The busy one is served a block: its last activity is newer.
  ASSERT_TRUE(busy.Send(pm::EncodeReqFilePart(busy.Header(pm::kReqFilePart), side.Ref(2, 0))));
  ASSERT_TRUE(busy.Expect<pm::ReqFilePartSend>(pm::kReqFilePartSend));
  EXPECT_TRUE(idle.WaitClosed(3000));
  // Below the limit nobody else is cleaned.
  EXPECT_FALSE(busy.WaitClosed(1000));
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.user_count(); }), 1u);
}

TEST(UserManagerPeers, UnansweredRequestEndsTheLinkAndFreesItsBlock) {
  Side side(kQuick);
  ScriptedPeer peer = PeerTo(side.port());
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ASSERT_TRUE(peer.Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
  ASSERT_TRUE(peer.Send(pm::EncodeFileBitMapReport(peer.Header(pm::kFileBitMapReport), 2, 0, "\x08")));
  auto r = peer.Expect<pm::ReqFilePart>(pm::kReqFilePart);
  ASSERT_TRUE(r);
  EXPECT_EQ(side.State(2, 3), BlockState::kAllocated);
  EXPECT_TRUE(peer.WaitClosed(3000));
  EXPECT_EQ(side.State(2, 3), BlockState::kFree);
}

// A peer that announces a block it lacks, then answers FAIL (its link is
// dropped) or never answers (dropped at the request time-out): its
// announcements leave the counts, and the block goes to a peer that has it.
TEST(UserManagerPeers, ABlockALiarAnnouncedGoesElsewhere) {
  for (const bool answers_fail : {true, false}) {
    SCOPED_TRACE(answers_fail ? "answers FAIL" : "never answers");
    Side side(kQuick);
    ScriptedPeer liar = PeerTo(side.port());
    ASSERT_TRUE(liar.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
    ASSERT_TRUE(liar.Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
    ASSERT_TRUE(liar.Send(pm::EncodeFileBitMapReport(liar.Header(pm::kFileBitMapReport), 2, 0, "\x0A")));
    EXPECT_TRUE(WaitUntil([&] { return side.scheduler().Availability(2, 3) == 1u; }));
    std::set<std::uint32_t> asked;
    for (int k = 0; k < 2; ++k) {
      auto r = liar.Expect<pm::ReqFilePart>(pm::kReqFilePart);
      ASSERT_TRUE(r);
      asked.insert(r->block.part_id);
      if (answers_fail && k == 1) {
        ASSERT_TRUE(liar.Send(pm::EncodeReqFilePartAck(liar.Header(pm::kReqFilePartAck), pm::kReplyFail, r->block)));
      }
    }
    EXPECT_EQ(asked, (std::set<std::uint32_t>{1, 3}));
    EXPECT_TRUE(liar.WaitClosed(3000));
    EXPECT_TRUE(WaitUntil([&] {
      return side.scheduler().Availability(2, 1) == 0u && side.scheduler().Availability(2, 3) == 0u &&
             side.State(2, 1) == BlockState::kFree && side.State(2, 3) == BlockState::kFree;
    }));
    ScriptedPeer honest = PeerTo(side.port());
    honest.set_uid(6);
    ASSERT_TRUE(honest.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
    ASSERT_TRUE(honest.Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
    ASSERT_TRUE(honest.Send(pm::EncodeFileBitMapReport(honest.Header(pm::kFileBitMapReport), 2, 0, "\x08")));
    auto r = honest.Expect<pm::ReqFilePart>(pm::kReqFilePart);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->block, side.Ref(2, 3));
    ASSERT_TRUE(honest.Send(pm::EncodeReqFilePartSend(honest.Header(pm::kReqFilePartSend), r->block, side.Slice(2, 3))));
    EXPECT_TRUE(WaitUntil([&] {
      const BlockState st = side.State(2, 3);
      return st == BlockState::kVerified || st == BlockState::kWritten;
    }));
  }
}

// The tick wraps every 49.7 days. Around the wrap, on a clock the test
// moves: the idlest link is still the one silent longest, though its tick is
// the larger number, and clean-ups go on each interval after the wrap.
TEST(UserManagerPeers, TheIdlestLinkIsCleanedEachIntervalAcrossTheTicksWrap) {
  const std::uint32_t c0 = 0xFFFFFFFFu - 1000;
  std::atomic<std::uint32_t> clock{c0};
  Side side(kQuick, 4, [&] { return clock.load(); });
  side.Locked([](UserManager& u, TestHost&) {
    u.SetLinkAmountLimit(2);
    return 0;
  });
  // The clock moves between turns, never within one: a turn that answered
  // the test still reads the tick of its answer.
  auto at = [&](std::uint32_t ms) {
    side.Locked([&](UserManager&, TestHost&) {
      clock = c0 + ms;  // wraps like the tick
      return 0;
    });
  };
  auto served = [&](ScriptedPeer& p) {
    return p.Send(pm::EncodeReqFilePart(p.Header(pm::kReqFilePart), side.Ref(2, 0))) &&
           p.Expect<pm::ReqFilePartSend>(pm::kReqFilePartSend).has_value();
  };
  ScriptedPeer idle = PeerTo(side.port());
  ASSERT_TRUE(idle.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  at(100);
  ScriptedPeer busy = PeerTo(side.port());
  busy.set_uid(6);
  ASSERT_TRUE(busy.Handshake(ScriptedPeer::kWaitMs, kOwnUid));  // at the limit, within the first interval
  at(200);
  ASSERT_TRUE(served(busy));
  at(900);  // the first clean-up, 100 ms before the wrap
  EXPECT_TRUE(idle.WaitClosed(3000));
  at(950);
  ScriptedPeer idle2 = PeerTo(side.port());
  idle2.set_uid(8);
  ASSERT_TRUE(idle2.Handshake(ScriptedPeer::kWaitMs, kOwnUid));  // at the limit again, just before the wrap
  at(1100);
  ASSERT_TRUE(served(busy));  // just after it
  at(1199);
  side.Locked([](UserManager& u, TestHost&) {
    u.Tick(true);
    return 0;
  });
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.user_count(); }), 2u);
  at(1200);  // one interval after the first clean-up
  EXPECT_TRUE(idle2.WaitClosed(3000));
  // The clock stands still: no further clean-up can come; busy is served.
  EXPECT_TRUE(served(busy));
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.user_count(); }), 1u);
}

// A request sent just before the wrap times out just after it, not before.
TEST(UserManagerPeers, AnUnansweredRequestTimesOutAcrossTheTicksWrap) {
  const std::uint32_t c0 = 0xFFFFFFFFu - 100;
  std::atomic<std::uint32_t> clock{c0};
  Side side(kQuick, 4, [&] { return clock.load(); });
  ScriptedPeer peer = PeerTo(side.port());
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ASSERT_TRUE(peer.Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
  ASSERT_TRUE(peer.Send(pm::EncodeFileBitMapReport(peer.Header(pm::kFileBitMapReport), 2, 0, "\x08")));
  ASSERT_TRUE(peer.Expect<pm::ReqFilePart>(pm::kReqFilePart));
  // The clock moves between turns, never within one: the turn that sent the
  // request still reads the tick it sent it at.
  const std::size_t users = side.Locked([&](UserManager& u, TestHost&) {
    clock = c0 + kQuick.request_timeout_ms;  // past the wrap, at the time-out
    u.Tick(true);
    return u.user_count();
  });
  EXPECT_EQ(users, 1u);
  EXPECT_EQ(side.State(2, 3), BlockState::kAllocated);
  side.Locked([&](UserManager&, TestHost&) {
    clock = c0 + kQuick.request_timeout_ms + 1;
    return 0;
  });
  EXPECT_TRUE(peer.WaitClosed(3000));
  EXPECT_EQ(side.State(2, 3), BlockState::kFree);
}

TEST(UserManagerPeers, DroppedPeerIsTriedAgainOnlyWhenItTransferredData) {
  struct Case {
    const char* name;
    bool transfers;
  };
  for (const Case& c : {Case{"sent a block", true}, Case{"sent nothing", false}}) {
    SCOPED_TRACE(c.name);
    Side side;
    ListeningPeer far;
    ASSERT_TRUE(side.Locked([&](UserManager& u, TestHost&) { return u.AddPeerInfo(far.Record(42), false); }));
    {
      auto peer = far.Accept();
      ASSERT_TRUE(peer);
      peer->set_uid(42);
      ASSERT_TRUE(peer->Expect<pm::ProtocalVersion>(pm::kProtocalVersion));
      ASSERT_TRUE(peer->Send(pm::EncodeProtocalVersion(peer->Header(pm::kProtocalVersion))));
      ASSERT_TRUE(peer->Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
      if (c.transfers) {
        ASSERT_TRUE(peer->Send(pm::EncodeFileBitMapReport(peer->Header(pm::kFileBitMapReport), 2, 0, "\x08")));
        auto r = peer->Expect<pm::ReqFilePart>(pm::kReqFilePart);
        ASSERT_TRUE(r);
        ASSERT_TRUE(peer->Send(pm::EncodeReqFilePartSend(peer->Header(pm::kReqFilePartSend), r->block,
                                                         side.Slice(2, 3))));
        ASSERT_TRUE(WaitUntil([&] {
          return side.Locked([](UserManager& u, TestHost&) { return u.downloaded_bytes(); }) == kSmallBlock;
        }));
      }
    }  // the far side hangs up
    EXPECT_EQ(far.Accept(c.transfers ? 5000 : 700).has_value(), c.transfers);
  }
}

}  // namespace
}  // namespace zelt

namespace zelt {
namespace {

// A scripted peer that has blocks 1..blocks-1 of file 2 and has told so.
ScriptedPeer OfferingPeer(Side& side, std::uint32_t blocks) {
  std::string bitmap((blocks + 7) / 8, '\0');
  for (std::uint32_t i = 1; i < blocks; ++i) bitmap[i / 8] = static_cast<char>(bitmap[i / 8] | (1u << (i % 8)));
  ScriptedPeer peer = PeerTo(side.port());
  EXPECT_TRUE(peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  EXPECT_TRUE(peer.Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
  EXPECT_TRUE(peer.Send(pm::EncodeFileBitMapReport(peer.Header(pm::kFileBitMapReport), 2, 0, bitmap)));
  return peer;
}

std::size_t Links(Side& side) {
  return side.Locked([](UserManager& u, TestHost&) { return u.user_count() + u.accepted_count(); });
}

TEST(UserManagerPipeline, KeepsTheWindowFullAndNeverMore) {
  constexpr std::uint32_t kBlocks = 30;
  Side side({}, kBlocks);
  ScriptedPeer peer = OfferingPeer(side, kBlocks);
  Offer offer{peer, side};
  std::deque<pm::BlockRef> outstanding;
  const std::uint32_t offered = kBlocks - 1;
  for (std::uint32_t answered = 0; answered < offered; ++answered) {
    // As many requests in flight as the window holds or the blocks left.
    const std::size_t expected = std::min<std::size_t>(kMaxRequestsInFlight, offered - answered);
    while (outstanding.size() < expected) {
      auto r = offer.NextRequest();
      ASSERT_TRUE(r) << outstanding.size() << " of " << expected << " after " << answered << " answers";
      for (const pm::BlockRef& o : outstanding) ASSERT_NE(o.part_id, r->part_id) << "asked twice";
      EXPECT_EQ(side.State(2, r->part_id), BlockState::kAllocated);
      outstanding.push_back(*r);
    }
    EXPECT_FALSE(side.AfterTurns(kQuietTurns, [&] {
      return static_cast<bool>(peer.Expect<pm::ReqFilePart>(pm::kReqFilePart, kLookMs));
    })) << "beyond the window after " << answered;
    ASSERT_TRUE(offer.Answer(outstanding.front(), side.Slice(2, outstanding.front().part_id)));
    outstanding.pop_front();
  }
  ASSERT_TRUE(WaitUntil([&] { return side.fs().IsComplete(); }));
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.downloaded_bytes(); }),
            std::uint64_t{offered} * kSmallBlock);
}

// Answers that come in another order than asked, or never, cost time at
// most: the download completes from the same peer and its link stays.
TEST(UserManagerPipeline, PeerThatAnswersOutOfOrderOrDropsARequestDoesNotStall) {
  struct Case {
    const char* name;
    bool backwards;   // each batch of requests answered last first
    bool drop_first;  // the first request ever is never answered
  };
  for (const Case& c : {Case{"answers each batch backwards", true, false}, Case{"drops its first request", false, true},
                        Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    constexpr std::uint32_t kBlocks = 20;
    Side side({}, kBlocks);
    ScriptedPeer peer = OfferingPeer(side, kBlocks);
    Offer offer{peer, side};
    bool dropped = false;
    for (int round = 0; round < 100 && !side.fs().IsComplete(); ++round) {
      std::vector<pm::BlockRef> batch;
      while (auto r = peer.Expect<pm::ReqFilePart>(pm::kReqFilePart, batch.empty() ? 2000 : 100)) {
        batch.push_back(r->block);
      }
      if (c.backwards) std::reverse(batch.begin(), batch.end());
      for (const pm::BlockRef& r : batch) {
        if (c.drop_first && !dropped) {
          dropped = true;
          continue;
        }
        ASSERT_TRUE(offer.Answer(r, side.Slice(2, r.part_id)));
      }
    }
    EXPECT_TRUE(WaitUntil([&] { return side.fs().IsComplete(); }));
    EXPECT_EQ(Links(side), 1u);
    EXPECT_FALSE(peer.WaitClosed(100));
  }
}

// A core that takes one request at a time answers BUSY to those beyond the
// one it serves. The link stays, is asked one block at a time from then on,
// and a BUSY to that single request still ends it.
TEST(UserManagerPipeline, OneAtATimePeerIsAskedOneBlockAtATime) {
  constexpr std::uint32_t kBlocks = 8;
  Side side({}, kBlocks);
  ScriptedPeer peer = OfferingPeer(side, kBlocks);
  Offer offer{peer, side};
  std::vector<pm::BlockRef> burst;
  while (auto r = peer.Expect<pm::ReqFilePart>(pm::kReqFilePart, burst.empty() ? 5000 : 200)) {
    burst.push_back(r->block);
  }
  ASSERT_EQ(burst.size(), kBlocks - 1);
  ASSERT_TRUE(offer.Answer(burst[0], side.Slice(2, burst[0].part_id)));
  for (std::size_t i = 1; i < burst.size(); ++i) {
    ASSERT_TRUE(peer.Send(pm::EncodeReqFilePartAck(peer.Header(pm::kReqFilePartAck), pm::kReplyBusy, burst[i])));
  }
  for (std::uint32_t served = 1; served < kBlocks - 2; ++served) {
    auto r = offer.NextRequest();
    ASSERT_TRUE(r) << served;
    EXPECT_FALSE(side.AfterTurns(kQuietTurns, [&] {
      return static_cast<bool>(peer.Expect<pm::ReqFilePart>(pm::kReqFilePart, kLookMs));
    })) << "a second request in flight";
    ASSERT_TRUE(offer.Answer(*r, side.Slice(2, r->part_id)));
  }
  EXPECT_EQ(Links(side), 1u);
  auto last = offer.NextRequest();
  ASSERT_TRUE(last);
  ASSERT_TRUE(peer.Send(pm::EncodeReqFilePartAck(peer.Header(pm::kReqFilePartAck), pm::kReplyBusy, *last)));
  EXPECT_TRUE(peer.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return side.State(2, last->part_id) == BlockState::kFree; }));
  EXPECT_FALSE(side.fs().IsComplete());
}

// A block an HTTP run holds is asked of a peer only in the end game, when
// no block is Free; the peer's copy then completes it, and the run giving
// its blocks back afterwards changes nothing.
TEST(UserManagerPipeline, PeerIsAskedForABlockAnHttpRunHoldsOnlyInTheEndGame) {
  Side side;
  BlockScheduler& sched = side.scheduler();
  const SourceId http = sched.NewSource();
  // The run takes blocks 1-3 of file 2 (no peer has them yet), then gives
  // back 1 and 2: it holds block 3 alone.
  const BlockScheduler::Run run = sched.PickHttpRun(http, 0, true, 10);
  ASSERT_EQ(run.blocks.size(), 3u);
  sched.Release(http, run.blocks[0]);
  sched.Release(http, run.blocks[1]);
  // Its bytes are coming: the peer's announcement below does not cut it.
  ASSERT_TRUE(sched.HttpRunReaches(http, 2, run.blocks[2].index));
  ScriptedPeer peer = PeerTo(side.port());
  ASSERT_TRUE(peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ASSERT_TRUE(peer.Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
  ASSERT_TRUE(peer.Send(pm::EncodeFileBitMapReport(peer.Header(pm::kFileBitMapReport), 2, 0, "\x08")));
  EXPECT_TRUE(WaitUntil([&] { return sched.Availability(2, 3) == 1u; }));
  // Blocks are Free: no copy of the run's block is asked for.
  EXPECT_FALSE(side.AfterTurns(
      kQuietTurns, [&] { return static_cast<bool>(peer.Expect<pm::ReqFilePart>(pm::kReqFilePart, kLookMs)); }));
  EXPECT_FALSE(sched.InEndGame());
  // Another source takes the Free ones (a peer that has them, asked for
  // both): the end game, and the copy is asked for.
  const SourceId other = sched.NewSource();
  sched.PeerHas(other, 2, run.blocks[0].index);
  sched.PeerHas(other, 2, run.blocks[1].index);
  ASSERT_TRUE(sched.PickForPeer(other, true));
  ASSERT_TRUE(sched.PickForPeer(other, true));
  EXPECT_TRUE(sched.InEndGame());
  Offer offer{peer, side};
  auto r = offer.NextRequest();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, side.Ref(2, 3));
  ASSERT_TRUE(offer.Answer(*r, side.Slice(2, 3)));
  ASSERT_TRUE(WaitUntil([&] { return side.State(2, 3) != BlockState::kAllocated; }));
  EXPECT_NE(side.State(2, 3), BlockState::kFree);
  sched.ReleaseAll(http);
  EXPECT_NE(side.State(2, 3), BlockState::kFree);
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.downloaded_bytes(); }), kSmallBlock);
}

}  // namespace
}  // namespace zelt

namespace zelt {
namespace {

// What the peer guard does to the links of a user manager: deadlines,
// per-address limits, strikes, pacing and the partial frame budget.

UserManagerTiming GuardTiming() {
  UserManagerTiming t;
  t.guard.handshake_ms = 300;
  return t;
}

TEST(UserManagerGuard, LinkWithoutAHandshakeIsClosedAtItsDeadline) {
  Side side(GuardTiming());
  // One that completes its handshake first, then one that never speaks.
  ScriptedPeer talker = PeerTo(side.port());
  talker.set_uid(61);
  ASSERT_TRUE(talker.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ScriptedPeer idle = PeerTo(side.port());
  ASSERT_TRUE(idle.connected());
  EXPECT_TRUE(idle.WaitClosed(5000)) << "a link that never spoke is kept";
  EXPECT_EQ(Links(side), 1u);
  // The talker, older than the idle link, is still served.
  ASSERT_TRUE(talker.Send(pm::EncodeFileBitMapRequest(talker.Header(pm::kFileBitMapRequest), 1)));
  EXPECT_TRUE(talker.Expect<pm::FileBitMapReport>(pm::kFileBitMapReport));
}

// The handshake deadline of a link accepted just before the tick's wrap
// falls just after it: not a turn sooner, not never.
TEST(UserManagerGuard, LinkWithoutAHandshakeIsClosedAtItsDeadlineAcrossTheTicksWrap) {
  const std::uint32_t c0 = 0xFFFFFFFFu - 100;
  std::atomic<std::uint32_t> clock{c0};
  Side side(GuardTiming(), 4, [&] { return clock.load(); });
  ScriptedPeer idle = PeerTo(side.port());
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(WaitUntil([&] { return Links(side) == 1; }));  // accepted at c0
  // The clock moves between turns, never within one.
  auto tick_at = [&](std::uint32_t ms) {
    return side.Locked([&](UserManager& u, TestHost&) {
      clock = c0 + ms;  // wraps like the tick
      u.Tick(true);
      return u.user_count() + u.accepted_count();
    });
  };
  EXPECT_EQ(tick_at(GuardTiming().guard.handshake_ms - 1), 1u);
  EXPECT_EQ(tick_at(GuardTiming().guard.handshake_ms), 0u);
  EXPECT_TRUE(idle.WaitClosed(3000));
}

// We call a peer that accepts and never answers our version (a tarpit, or
// a third party the tracker named): the link ends at the deadline, and the
// address waits its retry interval whatever the tracker says.
TEST(UserManagerGuard, StartedLinkWithoutAHandshakeIsClosedAndItsAddressPaced) {
  Side side(GuardTiming());
  ListeningPeer far;
  const tm::PeerRecord record = far.Record(42);
  ASSERT_TRUE(side.Locked([&](UserManager& u, TestHost&) { return u.AddPeerInfo(record, false); }));
  auto peer = far.Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Expect<pm::ProtocalVersion>(pm::kProtocalVersion));
  EXPECT_TRUE(peer->WaitClosed()) << "a link that never completed its handshake is kept";
  ASSERT_TRUE(WaitUntil([&] { return Links(side) == 0; }));
  EXPECT_FALSE(side.Locked([&](UserManager& u, TestHost&) { return u.AddPeerInfo(record, false); }));
  tm::PeerRecord renamed = record;
  renamed.uid = 43;
  EXPECT_FALSE(side.Locked([&](UserManager& u, TestHost&) { return u.AddPeerInfo(renamed, false); }))
      << "the same address under another uid got through";
}

TEST(UserManagerGuard, AFewLinksPerAddressExceptOurOwn) {
  Side side;
  side.Locked([](UserManager& u, TestHost&) {
    u.SetIpLinkLimit(2);
    return 0;
  });
  std::vector<ScriptedPeer> peers;
  std::size_t welcome = 0;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(PeerTo(side.port()));
    peers.back().set_uid(60 + i);
    welcome += peers.back().Handshake(ScriptedPeer::kWaitMs, kOwnUid) ? 1 : 0;
  }
  EXPECT_EQ(welcome, 2u);
  side.Locked([](UserManager& u, TestHost&) {
    u.SetOwnAddress(pn::kLoopbackIpv4);
    return 0;
  });
  ScriptedPeer own = PeerTo(side.port());
  own.set_uid(70);
  EXPECT_TRUE(own.Handshake(ScriptedPeer::kWaitMs, kOwnUid)) << "our own address is limited too";
}

TEST(UserManagerGuard, AtTheLimitAnIncomingLinkEvictsOneStillInItsHandshake) {
  Side side;
  side.Locked([](UserManager& u, TestHost&) {
    u.SetLinkAmountLimit(2);
    return 0;
  });
  ScriptedPeer first = PeerTo(side.port());
  ASSERT_TRUE(WaitUntil([&] { return Links(side) == 1; }));
  ScriptedPeer second = PeerTo(side.port());
  ASSERT_TRUE(WaitUntil([&] { return Links(side) == 2; }));
  ScriptedPeer talker = PeerTo(side.port());
  talker.set_uid(61);
  EXPECT_TRUE(talker.Handshake(ScriptedPeer::kWaitMs, kOwnUid)) << "silent links kept a peer out";
  EXPECT_TRUE(first.WaitClosed()) << "the oldest silent link stays";
}

// A peer that offers a block and answers its request FAIL, again and again
// from new source ports of one address.
TEST(UserManagerGuard, PeersThatOnlyRefuseAreRefusedByAddressWhateverTheirPort) {
  // The clock stands still: strikes decay with time, and however slowly the
  // attempts go, none of their points may be gone by the last.
  Side side({}, 4, [] { return 5000u; });
  const PeerGuardLimits limits;
  std::set<std::uint16_t> ports;
  std::uint32_t joins = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    ScriptedPeer peer = PeerTo(side.port());
    peer.set_uid(80);
    ports.insert(peer.LocalAddress()->port);
    if (!peer.Handshake(ScriptedPeer::kWaitMs, kOwnUid)) {
      EXPECT_TRUE(peer.WaitClosed());
      break;
    }
    ++joins;
    ASSERT_TRUE(peer.Expect<pm::FileBitMapRequest>(pm::kFileBitMapRequest));
    ASSERT_TRUE(peer.Send(pm::EncodeFileBitMapReport(peer.Header(pm::kFileBitMapReport), 2, 0, "\x08")));
    auto r = peer.Expect<pm::ReqFilePart>(pm::kReqFilePart);
    ASSERT_TRUE(r);
    ASSERT_TRUE(peer.Send(pm::EncodeReqFilePartAck(peer.Header(pm::kReqFilePartAck), pm::kReplyFail, r->block)));
    EXPECT_TRUE(peer.WaitClosed());
  }
  EXPECT_EQ(joins, limits.strike_threshold / limits.weight_refused_requests);
  EXPECT_GT(ports.size(), joins) << "every attempt came from a port of its own";
  EXPECT_TRUE(side.Locked([](UserManager& u, TestHost&) { return u.IsRefused({pn::kLoopbackIpv4, 1}); }));
}

// Attempts to an address where nothing listens: after a failure the next
// waits its retry interval; after several the address is forgotten.
TEST(UserManagerGuard, AttemptsToAFailingAddressArePacedThenForgotten) {
  struct Case {
    const char* name;
    std::uint32_t retry_ms;
    std::uint32_t failures_to_forget;
    std::vector<bool> accepted;  // AddPeerInfo after each failure
  };
  const Case cases[] = {
      {"paced", 60000, 3, {false}},
      {"forgotten", 0, 2, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserManagerTiming t;
    t.guard.connect_retry_ms = c.retry_ms;
    t.guard.connect_failures_to_forget = c.failures_to_forget;
    Side side(t);
    std::uint16_t dead = 0;
    {
      ListeningPeer gone;
      dead = gone.port();
    }
    const tm::PeerRecord record{43, pn::kLoopbackIpv4, dead, pn::kLoopbackIpv4, dead};
    ASSERT_TRUE(side.Locked([&](UserManager& u, TestHost&) { return u.AddPeerInfo(record, true); }));
    for (bool accepted : c.accepted) {
      ASSERT_TRUE(WaitUntil([&] {
        return side.Locked([](UserManager& u, TestHost&) {
          return u.queued_records() == 0 && u.user_count() == 0 && !u.connecting();
        });
      }));
      EXPECT_EQ(side.Locked([&](UserManager& u, TestHost&) { return u.AddPeerInfo(record, true); }), accepted);
    }
    tm::PeerRecord other = record;
    other.tcp_port = static_cast<std::uint16_t>(dead + 1);
    other.uid = 44;
    EXPECT_TRUE(side.Locked([&](UserManager& u, TestHost&) { return u.AddPeerInfo(other, true); }))
        << "another address is not paced";
  }
}

// Two peers each hold part of a large message; together they pass the
// budget, and the one holding more is dropped while the other completes.
TEST(UserManagerGuard, PartialFramesBeyondTheBudgetDropTheLargest) {
  UserManagerTiming t;
  t.partial_frame_budget = 300000;
  Side side(t);
  auto report = [](ScriptedPeer& p) {
    return EncodeFrame(pm::EncodeFileBitMapReport(p.Header(pm::kFileBitMapReport), 2, 0, std::string(200000, '\0')));
  };
  ScriptedPeer large = PeerTo(side.port());
  large.set_uid(90);
  ASSERT_TRUE(large.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  ScriptedPeer small = PeerTo(side.port());
  small.set_uid(91);
  ASSERT_TRUE(small.Handshake(ScriptedPeer::kWaitMs, kOwnUid));
  const std::string a = report(large), b = report(small);
  ASSERT_TRUE(large.SendRaw(a.substr(0, 190000)));
  ASSERT_TRUE(WaitUntil([&] {
    // What came of the message: all that was sent but its frame's header.
    return side.Locked([](UserManager& u, TestHost&) { return u.partial_frame_bytes(); }) >=
           190000 - kFrameHeaderBytes;
  }));
  ASSERT_TRUE(small.SendRaw(b.substr(0, 150000)));
  EXPECT_TRUE(large.WaitClosed()) << "partial frames over the budget kept";
  ASSERT_TRUE(small.SendRaw(b.substr(150000)));
  ASSERT_TRUE(small.Send(pm::EncodeFileBitMapRequest(small.Header(pm::kFileBitMapRequest), 1)));
  EXPECT_TRUE(small.Expect<pm::FileBitMapReport>(pm::kFileBitMapReport)) << "the smaller one lost its link";
  EXPECT_EQ(side.Locked([](UserManager& u, TestHost&) { return u.partial_frame_bytes(); }), 0u);
}

}  // namespace
}  // namespace zelt
