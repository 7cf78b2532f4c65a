/*
 * Runs the peer side of the download. The connector holds the links and the scheduling chooses
 * which blocks to request, while messages arriving on each link are decoded and dispatched here.
 * Tick, taken under the poller's lock, drives each turn: finished block writes, rate limits, peer
 * lookups, completion notices, timeouts, queued uploads and new requests. A link must complete the
 * version handshake before any other message is accepted, and a link that breaks a rule is dropped
 * and its blocks go back. A received block is written to the store directly or, through in_hand_,
 * handed to the intake worker, whose results return through TakeIntakeResults and AfterWrite.
 */
#include "downloader/p2p/user_manager.h"

#include <algorithm>
#include <cstdlib>

#include "downloader/framework/log.h"
#include "platform/clock.h"
#include "platform/invariant.h"

namespace zelt {
namespace {

constexpr const char* kModule = "UserManager";
namespace pm = peer_msg;
namespace tm = tracker_msg;
using basicnet::Address;

}  // namespace

UserManager::UserManager(basicnet::NetPoller& poller, IDownloadStore& store, IUserManagerHost& host,
                         BlockScheduler& scheduler, Random random, UserManagerTiming timing)
    : poller_(poller),
      store_(store),
      host_(host),
      random_(std::move(random)),
      timing_(timing),
      scheduling_(scheduler, store),
      connector_(poller, *this, timing.guard, timing.partial_frame_budget, timing.clean_interval_ms) {
  // Without a supplied generator, the port draws of ListenPeer come from std::rand.
  if (!random_) random_ = [] { return static_cast<std::uint32_t>(std::rand()); };
}

UserManager::~UserManager() { Stop(); }

std::uint16_t UserManager::ListenPeer(std::uint32_t listen_ip) {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  // A second call returns the port already bound and draws nothing.
  if (connector_.listen_port() != 0) return connector_.listen_port();
  const std::uint32_t r1 = random_(), r2 = random_();
  return connector_.Listen(listen_ip, r1, r2);
}

bool UserManager::AddPeerInfo(const tm::PeerRecord& r, bool holepunch) {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  return connector_.AddPeerInfo(r, holepunch, host_.OwnUid());
}

void UserManager::SetLinkAmountLimit(std::uint32_t n) {
  ZLOG(log::kInfo, kModule, "UserManager::SetLinkAmountLimit n=%u", n);
  connector_.SetLinkAmountLimit(n);
}

void UserManager::SetIpLinkLimit(std::uint32_t n) {
  ZLOG(log::kInfo, kModule, "UserManager::SetIpLinkLimit n=%u", n);
  connector_.SetIpLinkLimit(n);
}

void UserManager::SetDownloadSpeed(std::uint32_t bps) {
  // Tick passes the host's limit on every turn, so SetRate is reached only when that limit
  // actually changes.
  if (bps == download_limiter_.rate()) return;
  ZLOG(log::kInfo, kModule, "UserManager::SetDownloadSpeed speed=%u", bps);
  download_limiter_.SetRate(bps, Now());
}

void UserManager::SetUploadSpeed(std::uint32_t bps) {
  if (bps == upload_limiter_.rate()) return;
  ZLOG(log::kInfo, kModule, "UserManager::SetUploadSpeed speed=%u", bps);
  upload_limiter_.SetRate(bps, Now());
}

std::uint32_t UserManager::DownloadRate() {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  return download_limiter_.MeasuredRate(Now());
}

std::uint32_t UserManager::UploadRate() {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  return upload_limiter_.MeasuredRate(Now());
}

PeerCounts UserManager::Counts() const {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  PeerCounts c;
  c.connections = static_cast<std::int32_t>(connector_.LinkCount());
  // A user counts toward download_users or upload_users only if bytes have moved in that direction
  // on its link.
  for (const Link* link : connector_.Users()) {
    if (link->downloaded() > 0) ++c.download_users;
    if (link->uploaded() > 0) ++c.upload_users;
  }
  return c;
}

tm::PacketHeader UserManager::Header(std::uint32_t type) {
  // Peer messages take their sequence number from the host's counter, which the tracker messages
  // share.
  return pm::Header(type, host_.NextSeq(), host_.OwnUid(), host_.OwnToken());
}

// ---------------------------------------------------------------- links

std::unique_ptr<P2pLinkHandle> UserManager::MakeLink(const tm::PeerRecord& record, bool holepunch, bool outgoing) {
  IPeerLinkOwner& owner = *this;
  auto link = std::make_unique<Link>(poller_, owner, record, holepunch, outgoing, scheduling_.NewSource(), Now());
  // Every link is given the same two limiters, so the configured speeds bound the sum over all
  // links, not each link separately.
  link->AddReadLimiter(&download_limiter_);
  link->AddWriteLimiter(&upload_limiter_);
  return link;
}

void UserManager::OnPeerConnectResualt(Link& link, bool ok) {
  KESTRA_INVARIANT_CHECK;
  ZLOG(log::kInfo, kModule, "UserManager::OnPeerConnectResualt %s succeed=%d", link.Describe().c_str(), ok ? 1 : 0);
  connector_.OnPeerConnectResualt(link, ok);
  if (ok) {
    ZLOG(log::kInfo, kModule, "UserManager::OnPeerConnectResualt local=%s",
         link.LocalPort() ? std::to_string(*link.LocalPort()).c_str() : "?");
    // The side that dialed out sends its version first; the accepting side answers in
    // OnProtocalVersion.
    if (!link.Send(pm::EncodeProtocalVersion(Header(pm::kProtocalVersion)))) {
      Drop(link, "version not queued");
      return;
    }
    ZLOG(log::kInfo, kModule, "UserManager::OnPeerConnectResualt 向%s发送版本信息 self_id=%d",
         link.Describe().c_str(), host_.OwnUid());
    return;
  }
  // Only a direct attempt asks the host to relay a hole punch request. A failed link that was
  // itself a hole punch does not trigger another request.
  if (!link.holepunch()) {
    if (host_.SendHolepunchRequest(link.record())) {
      ZLOG(log::kInfo, kModule, "UserManager::OnPeerConnectResualt send holepunch to %s", link.Describe().c_str());
    }
  }
  OnPeerDrop(link);
}

void UserManager::Drop(Link& link, const char* why) {
  ZLOG(log::kInfo, kModule, "UserManager::Drop %s %s", link.Describe().c_str(), why);
  OnPeerDrop(link);
}

void UserManager::OnPeerDrop(Link& link) {
  // MarkDropped comes before Forget and Remove so that any drop reached again from inside them
  // returns here at once.
  if (link.dropped()) return;
  ZLOG(log::kInfo, kModule, "UserManager::OnPeerDrop %s", link.Describe().c_str());
  link.MarkDropped();
  // Its blocks go back, and what the peer announced leaves the counts.
  scheduling_.Forget(link);
  connector_.Remove(link);
}

void UserManager::Stop() {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  // The blocks handed over go into the store first, and give back their holds.
  intake_.Stop();
  TakeIntakeResults();
  connector_.Stop();
}

void UserManager::ClearWanted() {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  for (Link* link : connector_.AllLinks()) link->ClearWanted();
}

// ---------------------------------------------------------------- tick

void UserManager::Tick(bool still_downloading) {
  std::lock_guard<std::recursive_mutex> lock(poller_.mutex());
  KESTRA_INVARIANT_CHECK;
  connector_.Bury();
  // Finished writes are handled before the limits and the scheduling run, so their blocks are free
  // or delivered by the time new requests are chosen.
  TakeIntakeResults();
  still_downloading_ = still_downloading;
  SetDownloadSpeed(host_.DownloadLimit());
  SetUploadSpeed(host_.UploadLimit());
  // New peers are asked for only when no peer records are waiting to be connected; otherwise this
  // turn connects the queued ones.
  if (!connector_.HasQueuedRecords()) {
    host_.RequestPeerInfo();
  } else {
    connector_.ConnectQueued();
  }
  BroadcastCompletions();
  CheckRequestTimeouts();
  connector_.CheckHandshakes();
  ServeAllWaiting();
  if (still_downloading) ScheduleRequests();
  connector_.CleanBadUser();
}

void UserManager::ServeAllWaiting() {
  for (Link* l : connector_.Users()) {
    // Requests that found a full write queue are retried here every turn, in the order they
    // arrived.
    if (l->HasWaiting()) OnLinkRoom(*l);
  }
}

void UserManager::OnLinkRoom(Link& link) {
  if (link.dropped() || !link.HasWaiting()) return;
  if (!ServeWaiting(link)) Drop(link, "answer not queued");
}

// A request waiting longer than request_timeout_ms costs the link a strike and drops it. One
// waiting longer than silent_ms only reports the source as silent to the scheduling.
void UserManager::CheckRequestTimeouts() {
  const std::uint32_t now = Now();
  std::vector<Link*> late;
  for (Link* link : connector_.Users()) {
    if (!link->HasRequests()) continue;
    const std::uint32_t waited = platform::clock::TicksSince(link->request_tick(), now);
    if (waited > timing_.request_timeout_ms) {
      late.push_back(link);
    } else if (waited > timing_.silent_ms) {
      scheduling_.Silent(link->source());
    }
  }
  // Drops are left until the scan is over, so the scan does not run over links being removed. The
  // dropped check skips a link that is already gone.
  for (Link* l : late) {
    if (l->dropped()) continue;
    connector_.GiveStrike(*l, Strike::kStalledRequest);
    Drop(*l, "request timed out");
  }
}

void UserManager::OnBlockComplete(std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(notices_->mutex);
  // At most kMaxPendingNotices notices wait; any beyond that are not recorded.
  if (notices_->list.size() < kMaxPendingNotices) notices_->list.emplace_back(file_id, index);
}

std::function<void(std::uint32_t, std::uint32_t)> UserManager::CompletionListener() {
  // The listener captures notices_ rather than this and locks the box's own mutex, not the
  // poller's lock.
  return [box = notices_](std::uint32_t file_id, std::uint32_t index) {
    std::lock_guard<std::mutex> lock(box->mutex);
    if (box->list.size() < kMaxPendingNotices) box->list.emplace_back(file_id, index);
  };
}

void UserManager::BroadcastCompletions() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> notices;
  {
    std::lock_guard<std::mutex> lock(notices_->mutex);
    // The list is swapped out under the mutex so that the sending below runs without holding it.
    notices.swap(notices_->list);
  }
  for (const auto& [file_id, index] : notices) {
    HttpBlockRef b;
    auto shape = scheduling_.ShapeOf(file_id);
    // A notice for an unknown file or block index is skipped.
    if (!shape || !store_.BlockAt(file_id, index, b)) continue;
    const std::string message =
        pm::EncodeFileBlockComplete(Header(pm::kFileBlockComplete), {file_id, index, b.start, b.length});
    std::vector<Link*> failed;
    for (Link* link : connector_.Users()) {
      // Only connected links that have finished the handshake are told.
      if (link->state() != basicnet::kConnected || !link->identified()) continue;
      // A peer that has the block needs no notice; we no longer need it either.
      if (scheduling_.CompletedHere(*link, file_id, *shape, index)) continue;
      if (!link->Send(message)) failed.push_back(link);
    }
    // Links whose send failed are dropped after the loop, so no link leaves the set while it is
    // being walked.
    for (Link* l : failed) Drop(*l, "notice not queued");
  }
}

// ---------------------------------------------------------------- requests

void UserManager::ScheduleRequests() {
  if (!still_downloading_) return;
  const std::vector<Link*> users = connector_.Users();
  // The scheduling is told the number of links before any pick is made for this turn.
  scheduling_.SetPeerLinks(users.size());
  for (Link* link : users) ScheduleRequest(*link);
}

void UserManager::ScheduleRequest(Link& link) {
  while (still_downloading_ && link.Ready() && link.WantsAny() && link.WindowOpen()) {
    // While the write queue is over its limit, priority blocks only.
    bool copy = false;
    const std::optional<HttpBlockRef> b = scheduling_.Pick(link, downloading_allowed_, &copy);
    if (!b) return;
    // copy marks a block already requested from another source, which is requested again here as
    // well.
    if (copy) {
      ZLOG(log::kInfo, kModule, "UserManager::Request end game %s %u[%u]", link.Describe().c_str(), b->file_id,
           b->index);
    }
    if (!Request(link, *b)) return;
  }
}

bool UserManager::Request(Link& link, const HttpBlockRef& block) {
  if (!link.Send(pm::EncodeReqFilePart(Header(pm::kReqFilePart),
                                       {block.file_id, block.index, block.start, block.length}))) {
    // The block goes back before the drop so that another source can pick it.
    scheduling_.GiveBack(link, block);
    Drop(link, "request not queued");
    return false;
  }
  // The time recorded here is what CheckRequestTimeouts later measures against.
  link.AddRequest(block, Now());
  ZLOG(log::kTrace, kModule, "UserManager::Request %s %u[%u]", link.Describe().c_str(), block.file_id, block.index);
  return true;
}

// ---------------------------------------------------------------- messages

void UserManager::TcpIOHandler(Link& link, std::string&& message) {
  KESTRA_INVARIANT_CHECK;
  const pm::Decoded d = pm::Decode(message);
  if (!d.ok()) {
    ZLOG(log::kWarning, kModule, "UserManager::TcpIOHandler msg format err %s", link.Describe().c_str());
    ZLOG(log::kInfo, kModule, "UserManager::TcpIOHandler %s type=%u size=%zu", pm::ErrorText(d.error),
         pm::TypeOf(message), message.size());
    ZLOG(log::kWarning, kModule, "UserManager::OnPeerMessage unlegal %s", link.Describe().c_str());
    OnPeerDrop(link);
    return;
  }
  // in_hand_ points at the raw message only during Dispatch, which lets OnReqFilePartSend move its
  // bytes to the intake worker without copying. It is cleared again before anything else runs.
  in_hand_ = &message;
  const bool ok = Dispatch(link, d.message);
  in_hand_ = nullptr;
  if (!ok) {
    // A handler that has already dropped the link is not logged or dropped a second time.
    if (link.dropped()) return;
    ZLOG(log::kWarning, kModule, "UserManager::OnPeerMessage unlegal %s", link.Describe().c_str());
    OnPeerDrop(link);
  }
}

bool UserManager::Dispatch(Link& link, const pm::Message& m) {
  if (const auto* v = std::get_if<pm::ProtocalVersion>(&m)) return OnProtocalVersion(link, *v);
  // Nothing but the handshake before the peer is known.
  if (!link.identified()) return false;
  if (std::holds_alternative<pm::CancelRequest>(m)) {
    // A cancel from the peer returns every block held for this link and forgets its outstanding
    // requests, but keeps the link.
    scheduling_.GiveBackHeld(link);
    link.ClearRequests();
    return true;
  }
  if (const auto* r = std::get_if<pm::ReqFilePart>(&m)) return OnReqFilePart(link, *r);
  if (const auto* a = std::get_if<pm::ReqFilePartAck>(&m)) return OnReqFilePartAck(link, *a);
  if (const auto* s = std::get_if<pm::ReqFilePartSend>(&m)) return OnReqFilePartSend(link, *s);
  if (const auto* q = std::get_if<pm::FileBitMapRequest>(&m)) return OnFileBitMapRequest(link, *q);
  if (const auto* b = std::get_if<pm::FileBitMapReport>(&m)) return OnFileBitMapReport(link, *b);
  if (const auto* c = std::get_if<pm::FileBlockComplete>(&m)) return OnFileBlockComplete(link, *c);
  return false;
}

bool UserManager::OnProtocalVersion(Link& link, const pm::ProtocalVersion& m) {
  ZLOG(log::kInfo, kModule, "UserManager::OnProtocalVersion %s version=%d", link.Describe().c_str(),
       static_cast<int>(m.version));
  if (m.version != pm::kProtocolVersion) {
    ZLOG(log::kWarning, kModule, "UserManager::OnProtocalVersion %s virsion err version=%d", link.Describe().c_str(),
         static_cast<int>(m.version));
    return false;
  }
  // A version message on a link that is already identified is a rule break and drops the link.
  if (link.identified()) return false;  // one handshake per link
  if (!link.outgoing()) {
    // An accepted link takes its place under the uid the peer claims.
    if (!connector_.Admit(link, m.header.uid, host_.OwnUid())) return false;
    if (!link.Send(pm::EncodeProtocalVersion(Header(pm::kProtocalVersion)))) return false;
    ZLOG(log::kInfo, kModule, "UserManager::OnProtocalVersion 向%s发送版本信息 self_id=%d", link.Describe().c_str(),
         host_.OwnUid());
  }
  link.MarkIdentified();
  link.Touch(Now());
  connector_.HandshakeDone(link);
  // While our download is incomplete, the peer is asked for its bitmap of each file we still lack.
  // A failure to queue one of these requests drops the link.
  if (!store_.IsComplete()) {
    for (std::uint32_t id : store_.FileIds()) {
      if (store_.FileComplete(id)) continue;
      if (!link.Send(pm::EncodeFileBitMapRequest(Header(pm::kFileBitMapRequest), id))) return false;
    }
  }
  return true;
}

bool UserManager::OnFileBitMapRequest(Link& link, const pm::FileBitMapRequest& m) {
  std::vector<std::uint8_t> bitmap;
  if (!store_.HaveBitmap(m.file_id, bitmap)) return false;
  ZLOG(log::kTrace, kModule, "UserManager::OnFileBitMapRequest %s file_id=%u", link.Describe().c_str(), m.file_id);
  // Our bitmap is cut to kMaxBitmapBytes and is always reported starting at byte 0.
  if (bitmap.size() > pm::kMaxBitmapBytes) bitmap.resize(pm::kMaxBitmapBytes);
  const std::string_view bytes(reinterpret_cast<const char*>(bitmap.data()), bitmap.size());
  return link.Send(pm::EncodeFileBitMapReport(Header(pm::kFileBitMapReport), m.file_id, 0, bytes));
}

bool UserManager::OnFileBitMapReport(Link& link, const pm::FileBitMapReport& m) {
  ZLOG(log::kTrace, kModule, "UserManager::OnFileBitMapReport %s file_id=%u", link.Describe().c_str(), m.file_id);
  auto shape = scheduling_.ShapeOf(m.file_id);
  if (!shape) return false;
  // Once nothing more is being downloaded, reports are accepted but not recorded.
  if (!still_downloading_) return true;
  const std::uint64_t first_bit = std::uint64_t{m.first_byte} * 8;
  for (std::size_t k = 0; k < m.bitmap.size(); ++k) {
    const auto byte = static_cast<std::uint8_t>(m.bitmap[k]);
    if (byte == 0) continue;
    for (unsigned j = 0; j < 8; ++j) {
      if ((byte & (1u << j)) == 0) continue;
      // Bit j of byte k names block first_byte * 8 + 8k + j, counting from the low bit. For
      // example, first_byte 2, k 1 and j 3 give block 16 + 8 + 3 = 27. Bits past the file's last
      // block are ignored.
      const std::uint64_t i = first_bit + k * 8 + j;
      if (i >= shape->blocks) break;
      scheduling_.PeerHas(link, m.file_id, *shape, static_cast<std::uint32_t>(i));
    }
    if (first_bit + k * 8 >= shape->blocks) break;
  }
  ScheduleRequest(link);
  return true;
}

bool UserManager::OnFileBlockComplete(Link& link, const pm::FileBlockComplete& m) {
  auto shape = scheduling_.ShapeOf(m.block.file_id);
  // A part id outside the file is a rule break; a valid notice is always accepted, even when it
  // adds nothing.
  if (!shape || m.block.part_id >= shape->blocks) return false;
  const bool pushed = still_downloading_ && scheduling_.PeerHas(link, m.block.file_id, *shape, m.block.part_id);
  ZLOG(log::kTrace, kModule, "UserManager::OnFileBlockComplete %s %u[%u] push_res=%d", link.Describe().c_str(),
       m.block.file_id, m.block.part_id, pushed ? 1 : 0);
  if (pushed) ScheduleRequest(link);
  return true;
}

// A request and a delivered block name the same things: a registered file,
// a part id inside it, and exactly that block's start and length.
std::optional<HttpBlockRef> UserManager::CheckedBlock(const pm::BlockRef& r) {
  if (!scheduling_.ShapeOf(r.file_id)) {
    ZLOG(log::kWarning, kModule, "UserManager::OnReqFilePart file_id err");
    return std::nullopt;
  }
  HttpBlockRef b;
  // The peer must state exactly the start and length our store holds for that index; any mismatch
  // rejects the message.
  if (!store_.BlockAt(r.file_id, r.part_id, b) || b.start != r.start || b.length != r.length) {
    ZLOG(log::kWarning, kModule, "UserManager::OnReqFilePart block err start=%u length=%u", r.start, r.length);
    return std::nullopt;
  }
  return b;
}

bool UserManager::OnReqFilePart(Link& link, const pm::ReqFilePart& m) {
  ZLOG(log::kTrace, kModule, "UserManager::OnReqFilePart %s %u[%u]", link.Describe().c_str(), m.block.file_id,
       m.block.part_id);
  auto block = CheckedBlock(m.block);
  if (!block) return false;
  // A new request is answered at once only when nothing is queued ahead of it, so answers stay in
  // the order of the requests.
  if (!link.HasWaiting()) {
    const Served s = Serve(link, m.block, *block);
    if (s != Served::kNoRoom) return s == Served::kAnswered;
  }
  if (!link.WaitingFull()) {
    // Answered in turn once the queue has room.
    link.PushWaiting(m.block);
    return true;
  }
  ZLOG(log::kInfo, kModule, "UserManager::OnReqFilePart refuse to %s %u[%u] reply=%d", link.Describe().c_str(),
       m.block.file_id, m.block.part_id, static_cast<int>(pm::kReplyBusy));
  // With the queue full the peer is told busy. The link is kept as long as that reply can be
  // queued.
  return link.Send(pm::EncodeReqFilePartAck(Header(pm::kReqFilePartAck), pm::kReplyBusy, m.block));
}

UserManager::Served UserManager::Serve(Link& link, const pm::BlockRef& r, const HttpBlockRef& block) {
  std::uint32_t reply = 0;
  // A block we do not have yet gets a fail reply; one longer than kMaxBlockBytes gets busy,
  // because no message could carry it.
  if (!store_.BlockDone(block.file_id, block.index)) {
    reply = pm::kReplyFail;
  } else if (block.length > pm::kMaxBlockBytes) {
    reply = pm::kReplyBusy;  // never fits a message
  } else if (!link.HasRoom(pm::kReqFilePartSendHead + block.length)) {
    // kNoRoom leaves the request for a later turn instead of refusing it.
    return Served::kNoRoom;
  } else {
    // Built in place: room for the frame, the head, the block read into it,
    // in a buffer of a message sent before when there is one.
    std::string buffer =
        link.poller().buffers().TakeSized(kFrameHeaderBytes + pm::kReqFilePartSendHead + block.length);
    const std::string head = pm::EncodeReqFilePartSendHead(Header(pm::kReqFilePartSend), r);
    std::copy(head.begin(), head.end(), buffer.begin() + static_cast<std::ptrdiff_t>(kFrameHeaderBytes));
    char* data = buffer.data() + kFrameHeaderBytes + pm::kReqFilePartSendHead;
    // A failed read or a failed send turns the answer into a busy reply.
    if (!store_.Read(block.file_id, data, block.length, block.start) || !link.SendBuilt(std::move(buffer))) {
      reply = pm::kReplyBusy;
    }
  }
  if (reply != 0) {
    // The answer keeps its place behind the blocks queued before it.
    if (!link.HasRoom(pm::kReqFilePartAckBytes)) return Served::kNoRoom;
    ZLOG(log::kInfo, kModule, "UserManager::OnReqFilePart refuse to %s %u[%u] reply=%d", link.Describe().c_str(),
         r.file_id, r.part_id, static_cast<int>(reply));
    return link.Send(pm::EncodeReqFilePartAck(Header(pm::kReqFilePartAck), reply, r)) ? Served::kAnswered
                                                                                       : Served::kEnd;
  }
  // Only data actually sent counts as uploaded and counts as activity on the link.
  link.AddUploaded(block.length);
  uploaded_ += block.length;
  link.Touch(Now());
  ZLOG(log::kTrace, kModule, "UserManager::OnReqFilePart upload to %s %u[%u]", link.Describe().c_str(), r.file_id,
       r.part_id);
  return Served::kAnswered;
}

bool UserManager::ServeWaiting(Link& link) {
  while (link.HasWaiting()) {
    const pm::BlockRef r = link.FirstWaiting();
    auto block = CheckedBlock(r);
    if (!block) return false;
    const Served s = Serve(link, r, *block);
    // The request stays at the front of the queue and is tried again when there is room; only
    // answered or ended requests are popped.
    if (s == Served::kNoRoom) return true;
    link.PopWaiting();
    if (s == Served::kEnd) return false;
  }
  return true;
}

bool UserManager::OnReqFilePartAck(Link& link, const pm::ReqFilePartAck& m) {
  std::optional<Link::InFlight> answered = scheduling_.TakeAnswered(link, m.block, Now());
  if (answered) scheduling_.GiveBack(link, *answered);
  // A busy reply to a pipelined request narrows the window to one request at a time and keeps the
  // link.
  if (answered && answered->pipelined && m.code == pm::kReplyBusy) {
    // A peer that takes one request at a time: no more pipelining on this
    // link, and the link stays.
    ZLOG(log::kInfo, kModule, "UserManager::OnReqFilePartAck REPLY_CODE_BUSY %s %u[%u] window=1",
         link.Describe().c_str(), m.block.file_id, m.block.part_id);
    link.NarrowWindow();
    ScheduleRequests();
    return true;
  }
  // Any other reply returns every held block, and the link is dropped below whatever the code was.
  scheduling_.GiveBackHeld(link);
  link.ClearRequests();
  switch (m.code) {
    case pm::kReplyFail: {
      ZLOG(log::kInfo, kModule, "UserManager::OnReqFilePartAck REPLY_CODE_FAIL %s %u[%u]", link.Describe().c_str(),
           m.block.file_id, m.block.part_id);
      // A fail reply tells the scheduling that this peer lacks the block.
      scheduling_.PeerLacks(link, m.block.file_id, m.block.part_id);
      break;
    }
    case pm::kReplyBusy:
      ZLOG(log::kInfo, kModule, "UserManager::OnReqFilePartAck REPLY_CODE_BUSY %s %u[%u]", link.Describe().c_str(),
           m.block.file_id, m.block.part_id);
      break;
    default:
      ZLOG(log::kInfo, kModule, "UserManager::OnReqFilePartAck %s code=%d", link.Describe().c_str(),
           static_cast<int>(m.code));
      break;
  }
  // A link that only ever refused: one of a storm when it comes back.
  if (link.downloaded() == 0) connector_.GiveStrike(link, Strike::kRefusedRequests);
  OnPeerDrop(link);
  return true;
}

bool UserManager::OnReqFilePartSend(Link& link, const pm::ReqFilePartSend& m) {
  // The wait is measured before anything else so that the log shows the time since the request.
  const std::uint32_t t = platform::clock::TicksSince(link.request_tick(), Now());
  TakeIntakeResults();
  // Collecting earlier results can drop this link, for example after a corrupt block; the message
  // is then ignored.
  if (link.dropped()) return true;
  // A block nobody asked for (or asked for and given up) is still taken.
  // The answered request keeps its block until the bytes are in the store:
  // given back earlier, another source could take it and fetch it again.
  std::optional<Link::InFlight> answered = scheduling_.TakeAnswered(link, m.block, Now());
  // On every return below, the guard gives the answered entry back after the write has been
  // decided. In the worker path, the hold has already passed to the job.
  struct GiveBack {
    UserManager& self;
    Link& link;
    std::optional<Link::InFlight>& answered;
    ~GiveBack() {
      if (answered) self.scheduling_.GiveBack(link, *answered);
    }
  } give_back{*this, link, answered};
  ZLOG(log::kTrace, kModule, "UserManager::OnReqFilePartSend %s %u[%u]", link.Describe().c_str(), m.block.file_id,
       m.block.part_id);
  auto block = CheckedBlock(m.block);
  if (!block) return false;
  // A block already in the store counts as delivered for the source and is not written again.
  if (store_.BlockDone(block->file_id, block->index)) {
    ZLOG(log::kTrace, kModule, "UserManager::OnReqFilePartSend 已经完成 %s %u[%u]", link.Describe().c_str(),
         block->file_id, block->index);
    link.Touch(Now());
    scheduling_.Delivered(link.source());
    ScheduleRequests();
    return true;
  }
  // The dialed address, called, is set only for links we opened ourselves; an accepted link leaves
  // it empty.
  Arrival arrival{link.source(), link.PeerAddress(), link.outgoing() ? link.RecordAddress() : Address{}, *block};
  link.Touch(Now());
  // The worker takes the block only when the raw message is in hand and the intake accepts this
  // length. Otherwise the block is written in place below.
  if (in_hand_ != nullptr && intake_.Takes(block->length)) {
    // The worker takes it; the block stays held until its result is handled.
    PeerBlockIntake::Job job;
    job.source = arrival.source;
    job.from = arrival.from;
    job.called = arrival.called;
    job.block = *block;
    job.held = answered && answered->held;
    if (answered) answered->held = false;
    // data_at is the block's offset inside the raw message, so the worker finds the bytes after
    // the message has moved.
    job.data_at = static_cast<std::size_t>(m.data.data() - in_hand_->data());
    job.message = std::move(*in_hand_);  // the bytes stay where they are
    intake_.Hand(std::move(job));
    ScheduleRequests();
    return true;
  }
  const IDownloadStore::PeerWrite w = store_.WriteFromPeer(block->file_id, m.data.data(), block->start, block->length);
  AfterWrite(&link, arrival, w, t);
  ScheduleRequests();
  return true;
}

void UserManager::TakeIntakeResults() {
  for (PeerBlockIntake::Result& r : intake_.TakeResults()) {
    const Arrival arrival{r.job.source, r.job.from, r.job.called, r.job.block};
    // A hold the job carried is released whether the write succeeded or not.
    if (r.job.held) scheduling_.GiveBack(r.job.source, r.job.block);
    // The link may already be gone, in which case LinkOf gives null and only the address is used.
    // The wait is unknown here and logged as 0.
    AfterWrite(LinkOf(r.job.source), arrival, r.write, 0);
    // The message buffer goes back to the poller's pool for reuse by later sends.
    poller_.buffers().Give(std::move(r.job.message));
  }
}

UserManager::Link* UserManager::LinkOf(SourceId source) const {
  for (Link* l : connector_.AllLinks()) {
    // A dropped link is never returned, even though its source may still be listed.
    if (l->source() == source && !l->dropped()) return l;
  }
  return nullptr;
}

void UserManager::AfterWrite(Link* link, const Arrival& a, IDownloadStore::PeerWrite w, std::uint32_t t) {
  const std::string who = link != nullptr ? link->Describe() : a.from.ToString();
  if (w == IDownloadStore::PeerWrite::kUnknownFile) {
    // kUnknownFile ends only the link, without a strike or refusal of its address.
    ZLOG(log::kWarning, kModule, "UserManager::OnReqFilePartSend FileSystem busy, write failed");
    if (link != nullptr) OnPeerDrop(*link);
    return;
  }
  if (w == IDownloadStore::PeerWrite::kCorrupt) {
    ZLOG(log::kWarning, kModule, "UserManager::OnReqFilePartSend md5 err from %s %u[%u]: address refused",
         who.c_str(), a.block.file_id, a.block.index);
    if (link != nullptr) link->MarkCorrupt();
    // A corrupt block refuses the sender's address and the address we dialed, and gives a strike,
    // even when the link itself is already gone.
    connector_.RefuseForGood(a.from, a.called);
    connector_.GiveStrike(a.from, Strike::kCorruptBlock, who);
    if (link != nullptr) OnPeerDrop(*link);
    return;
  }
  if (link != nullptr) link->AddDownloaded(a.block.length);
  downloaded_ += a.block.length;
  // The source is credited with the delivery even when its link is already gone.
  scheduling_.Delivered(a.source);
  ZLOG(log::kTrace, kModule, "UserManager::OnReqFilePartSend download from %s %u[%u] start=%u len=%u t=%ums",
       who.c_str(), a.block.file_id, a.block.index, a.block.start, a.block.length, t);
  // Notices queued by this point go out at once instead of waiting for the next Tick.
  BroadcastCompletions();
}

}  // namespace zelt
