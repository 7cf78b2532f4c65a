#include "downloader/net/block_scheduler.h"

#include <algorithm>
#include <limits>

#include "downloader/framework/log.h"

namespace zelt {

BlockScheduler::BlockScheduler(IHttpBlockSource& store, std::uint32_t seed)
    : store_(store), seed_(seed), random_(seed) {}

SourceId BlockScheduler::NewSource() {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_source_++;
}

// The files are registered before any source starts; a file unknown at
// first sight is looked for again on the next call.
void BlockScheduler::LoadFilesLocked() {
  if (loaded_) return;
  for (std::uint32_t id : store_.FileIds()) {
    if (files_.count(id) != 0) continue;
    std::uint32_t blocks = 0, peer_start = 0;
    if (!store_.FileShape(id, blocks, peer_start)) continue;
    FileSlots f;
    f.begin = blocks == 0 ? 0 : (peer_start + 1) % blocks;
    f.slots.resize(blocks);
    slot_count_ += blocks;
    files_[id] = std::move(f);
  }
  loaded_ = !files_.empty();
}

BlockScheduler::Slot* BlockScheduler::SlotOf(std::uint32_t file_id, std::uint32_t index) {
  LoadFilesLocked();
  auto it = files_.find(file_id);
  if (it == files_.end() || index >= it->second.slots.size()) return nullptr;
  return &it->second.slots[index];
}

bool BlockScheduler::DoneLocked(std::uint32_t file_id, std::uint32_t index, Slot& s) {
  if (!s.done && store_.BlockDone(file_id, index)) s.done = true;
  return s.done;
}

bool BlockScheduler::FreeLocked(std::uint32_t file_id, std::uint32_t index, Slot& s) {
  return s.held == 0 && !DoneLocked(file_id, index, s);
}

bool BlockScheduler::HoldsLocked(const Slot& s, SourceId source) const {
  return std::find(s.owners.begin(), s.owners.begin() + s.held, source) != s.owners.begin() + s.held;
}

// A peer shares its upload among the links that ask it, so every request
// in flight splits it further: a deep queue only makes each block late (in
// a large swarm later than the request time-out), and the blocks waiting
// in it could come from others sooner. A player's requests are therefore
// a budget spread over its peers. With more peers than the budget, a link
// that holds nothing asks with chance 1/peers each time: the links are
// walked in the same order everywhere, and the first in it must not get
// every player's requests.
bool BlockScheduler::PeerMayAskLocked(SourceId peer) {
  const std::size_t peers = has_.size();
  const std::size_t per_link = std::max<std::size_t>(1, kPeerRequestBudget / peers);
  auto h = held_.find(peer);
  const std::size_t own = h == held_.end() ? 0 : h->second.size();
  if (own >= per_link || held_by_peers_ >= kPeerRequestBudget) return false;
  return peers <= kPeerRequestBudget || random_() % peers == 0;
}

bool BlockScheduler::HeldByPeersOnlyLocked(const Slot& s) const {
  for (std::size_t k = 0; k < s.held; ++k) {
    if (has_.count(s.owners[k]) == 0) return false;
  }
  return s.held > 0;
}

bool BlockScheduler::AnyFreeLocked() {
  LoadFilesLocked();
  for (auto& [id, f] : files_) {
    for (std::uint32_t i = 0; i < f.slots.size(); ++i) {
      if (FreeLocked(id, i, f.slots[i])) return true;
    }
  }
  return false;
}

bool BlockScheduler::TakeLocked(SourceId source, std::uint32_t file_id, std::uint32_t index, HttpBlockRef& out) {
  Slot* s = SlotOf(file_id, index);
  if (s == nullptr || DoneLocked(file_id, index, *s) || HoldsLocked(*s, source) || s->held >= kMaxEndGameOwners) {
    return false;
  }
  if (s->held == 0) {
    // The store shows the block Allocated while anyone holds it. A block it
    // already shows so without a holder here is a leftover of an earlier
    // session's state: taken all the same.
    if (!store_.AllocBlock(file_id, index, out)) {
      if (DoneLocked(file_id, index, *s) || !store_.BlockAt(file_id, index, out)) return false;
    }
  } else if (!store_.BlockAt(file_id, index, out)) {
    return false;
  }
  s->owners[s->held++] = source;
  std::vector<HttpBlockRef>& list = held_[source];
  list.push_back(out);
  const bool peer = has_.count(source) != 0;
  if (peer) {
    ++held_by_peers_;
  } else if (list.size() == 1) {
    ++http_runs_holding_;
  }
  // A peer asked before it ever delivered is silent until its first block.
  if (peer && delivered_.count(source) == 0) SetSilentLocked(source, true);
  return true;
}

void BlockScheduler::SetSilentLocked(SourceId peer, bool silent) {
  if (SilentLocked(peer) == silent) return;
  if (silent) {
    silent_.insert(peer);
  } else {
    silent_.erase(peer);
  }
  auto p = has_.find(peer);
  if (p == has_.end()) return;
  for (const auto& [file_id, bits] : p->second) {
    auto f = files_.find(file_id);
    if (f == files_.end()) continue;
    for (std::uint32_t i = 0; i < bits.size() && i < f->second.slots.size(); ++i) {
      if (!bits[i]) continue;
      if (silent) {
        --f->second.slots[i].live;
      } else {
        ++f->second.slots[i].live;
      }
    }
  }
}

bool BlockScheduler::DoneAtLeastLocked(std::size_t count) {
  std::size_t done = 0;
  for (auto& [id, f] : files_) {
    for (std::uint32_t i = 0; i < f.slots.size() && done < count; ++i) done += DoneLocked(id, i, f.slots[i]);
  }
  return done >= count;
}

bool BlockScheduler::UndoneMoreThanLocked(std::size_t count) {
  std::size_t undone = 0;
  for (auto& [id, f] : files_) {
    for (std::uint32_t i = 0; i < f.slots.size() && undone <= count; ++i) undone += !DoneLocked(id, i, f.slots[i]);
  }
  return undone > count;
}

std::size_t BlockScheduler::CdnRunsGoingLocked() {
  std::size_t going = 0;
  for (const auto& [run, progress] : cuttable_) {
    auto h = held_.find(run);
    if (h == held_.end()) continue;
    going += std::any_of(h->second.begin(), h->second.end(), [&](const HttpBlockRef& b) {
      const Slot* s = SlotOf(b.file_id, b.index);
      return s != nullptr && s->live == 0;
    });
  }
  return going;
}

std::size_t BlockScheduler::HttpRunsGoingLocked() const { return http_runs_holding_; }

void BlockScheduler::ReleaseLocked(SourceId source, std::uint32_t file_id, std::uint32_t index) {
  Slot* s = SlotOf(file_id, index);
  if (s == nullptr) return;
  auto end = s->owners.begin() + s->held;
  auto it = std::find(s->owners.begin(), end, source);
  if (it == end) return;  // another's block, or none: left as it is
  std::copy(it + 1, end, it);
  --s->held;
  s->owners[s->held] = 0;
  auto h = held_.find(source);
  HttpBlockRef ref;
  if (h != held_.end()) {
    auto& list = h->second;
    auto b = std::find_if(list.begin(), list.end(),
                          [&](const HttpBlockRef& r) { return r.file_id == file_id && r.index == index; });
    if (b != list.end()) {
      ref = *b;
      list.erase(b);
      if (has_.count(source) != 0) {
        --held_by_peers_;
      } else if (list.empty()) {
        --http_runs_holding_;
      }
    }
    if (list.empty()) {
      held_.erase(h);
      cuttable_.erase(source);
    }
  }
  if (s->held == 0) {
    ref.file_id = file_id;
    ref.index = index;
    store_.FreeIfAllocated(ref);
  }
}

void BlockScheduler::Release(SourceId source, const HttpBlockRef& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  ReleaseLocked(source, block.file_id, block.index);
}

void BlockScheduler::ReleaseAll(SourceId source) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  auto h = held_.find(source);
  if (h == held_.end()) return;
  const std::vector<HttpBlockRef> list = h->second;
  for (const HttpBlockRef& b : list) ReleaseLocked(source, b.file_id, b.index);
}

bool BlockScheduler::Holds(SourceId source, std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* s = SlotOf(file_id, index);
  return s != nullptr && HoldsLocked(*s, source);
}

std::size_t BlockScheduler::Holders(std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* s = SlotOf(file_id, index);
  return s == nullptr ? 0 : s->held;
}

bool BlockScheduler::InEndGame() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !AnyFreeLocked();
}

// ---------------------------------------------------------------- availability

bool BlockScheduler::PeerHas(SourceId peer, std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* s = SlotOf(file_id, index);
  if (s == nullptr) return false;
  // News that is not new changes nothing and costs no more than a look: a
  // peer may repeat its bitmap as fast as it can send.
  if (auto p = has_.find(peer); p != has_.end()) {
    auto f = p->second.find(file_id);
    if (f != p->second.end() && f->second[index]) return false;
  }
  KESTRA_INVARIANT_CHECK;
  // One bit per block of a registered file: however many bitmaps and
  // broadcasts a peer sends, its record stays this size.
  std::vector<bool>& bits = has_[peer][file_id];
  if (bits.empty()) bits.assign(files_[file_id].slots.size(), false);
  bits[index] = true;
  ++s->have;
  if (!SilentLocked(peer)) {
    ++s->live;
    // A peer not asked yet cuts a run too: its blocks reach the swarm
    // early. One that announces everything and answers nothing cuts once:
    // asked for what it claims, it is silent until it delivers.
    CutRunAtLocked(file_id, index, *s);
  }
  return true;
}

void BlockScheduler::CutRunAtLocked(std::uint32_t file_id, std::uint32_t index, Slot& s) {
  if (s.held != 1) return;
  const SourceId run = s.owners[0];
  auto c = cuttable_.find(run);
  if (c == cuttable_.end() || c->second.file_id != file_id) return;
  if (c->second.reached && *c->second.reached >= index) return;  // its bytes are coming
  auto h = held_.find(run);
  if (h == held_.end()) return;
  std::vector<std::uint32_t> cut;
  for (const HttpBlockRef& b : h->second) {
    if (b.file_id == file_id && b.index >= index) cut.push_back(b.index);
  }
  if (cut.empty()) return;
  for (std::uint32_t i : cut) ReleaseLocked(run, file_id, i);
  ZLOG(log::kInfo, "BlockScheduler", "http run cut %u[%u-%u]: a peer has it", file_id,
       *std::min_element(cut.begin(), cut.end()), *std::max_element(cut.begin(), cut.end()));
}

bool BlockScheduler::HttpRunReaches(SourceId run, std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* s = SlotOf(file_id, index);
  if (s == nullptr || !HoldsLocked(*s, run)) return false;
  if (auto c = cuttable_.find(run); c != cuttable_.end() && c->second.file_id == file_id) c->second.reached = index;
  return true;
}

void BlockScheduler::ForgetBitLocked(SourceId peer, std::uint32_t file_id, std::uint32_t index) {
  auto p = has_.find(peer);
  if (p == has_.end()) return;
  auto f = p->second.find(file_id);
  if (f == p->second.end() || index >= f->second.size() || !f->second[index]) return;
  f->second[index] = false;
  if (Slot* s = SlotOf(file_id, index)) {
    --s->have;
    if (!SilentLocked(peer)) --s->live;
  }
}

void BlockScheduler::PeerLacks(SourceId peer, std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  ForgetBitLocked(peer, file_id, index);
}

bool BlockScheduler::PeerHasBlock(SourceId peer, std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto p = has_.find(peer);
  if (p == has_.end()) return false;
  auto f = p->second.find(file_id);
  return f != p->second.end() && index < f->second.size() && f->second[index];
}

std::uint32_t BlockScheduler::Availability(std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* s = SlotOf(file_id, index);
  return s == nullptr ? 0 : s->have;
}

std::uint32_t BlockScheduler::LiveAvailability(std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* s = SlotOf(file_id, index);
  return s == nullptr ? 0 : s->live;
}

void BlockScheduler::PeerDelivered(SourceId peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!SilentLocked(peer) && delivered_.count(peer) != 0) return;
  KESTRA_INVARIANT_CHECK;
  delivered_.insert(peer);
  SetSilentLocked(peer, false);
}

void BlockScheduler::PeerSilent(SourceId peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (SilentLocked(peer)) return;
  KESTRA_INVARIANT_CHECK;
  SetSilentLocked(peer, true);
}

bool BlockScheduler::IsSilent(SourceId peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  return SilentLocked(peer);
}

void BlockScheduler::ForgetPeer(SourceId peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  // Its blocks first, while it still counts as a peer link.
  if (auto h = held_.find(peer); h != held_.end()) {
    const std::vector<HttpBlockRef> list = h->second;
    for (const HttpBlockRef& b : list) ReleaseLocked(peer, b.file_id, b.index);
  }
  if (auto p = has_.find(peer); p != has_.end()) {
    for (const auto& [file_id, bits] : p->second) {
      auto f = files_.find(file_id);
      if (f == files_.end()) continue;
      for (std::uint32_t i = 0; i < bits.size() && i < f->second.slots.size(); ++i) {
        if (!bits[i]) continue;
        --f->second.slots[i].have;
        if (!SilentLocked(peer)) --f->second.slots[i].live;
      }
    }
    has_.erase(p);
  }
  silent_.erase(peer);
  delivered_.erase(peer);
}

// ---------------------------------------------------------------- picks

std::vector<std::uint32_t> BlockScheduler::FileOrderLocked() {
  LoadFilesLocked();
  std::vector<std::uint32_t> ids;
  for (const auto& [id, f] : files_) ids.push_back(id);
  if (ids.size() > 1) std::rotate(ids.begin(), ids.begin() + random_() % ids.size(), ids.end());
  return ids;
}

template <class Visit>
void BlockScheduler::WalkPriority(std::uint32_t min_level, Visit visit) {
  for (const PrioritySegment& seg : store_.PrioritySegments()) {
    if (seg.level < min_level) return;
    if (seg.length == 0) continue;
    std::uint32_t index = 0;
    if (!store_.BlockIndexAt(seg.file_id, seg.start, index)) continue;
    const std::uint64_t end = std::uint64_t{seg.start} + seg.length;
    for (;; ++index) {
      HttpBlockRef b;
      if (!store_.BlockAt(seg.file_id, index, b) || b.start >= end) break;
      if (!visit(seg.file_id, index, seg.level)) return;
    }
  }
}

std::optional<HttpBlockRef> BlockScheduler::PickForPeer(SourceId peer, bool normal_allowed, bool* end_game) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  if (end_game != nullptr) *end_game = false;
  auto p = has_.find(peer);
  if (p == has_.end()) return std::nullopt;
  if (!PeerMayAskLocked(peer)) return std::nullopt;
  auto has = [&](std::uint32_t file_id, std::uint32_t index) {
    auto f = p->second.find(file_id);
    return f != p->second.end() && index < f->second.size() && f->second[index];
  };
  std::optional<HttpBlockRef> got;
  WalkPriority(0, [&](std::uint32_t file_id, std::uint32_t index, std::uint32_t) {
    Slot* s = SlotOf(file_id, index);
    HttpBlockRef b;
    if (s != nullptr && has(file_id, index) && FreeLocked(file_id, index, *s) &&
        TakeLocked(peer, file_id, index, b)) {
      got = b;
      return false;
    }
    return true;
  });
  if (got || !normal_allowed) return got;
  // Rarest first; among equals each candidate replaces the choice with
  // chance 1/k (k: candidates seen so far), so every one is equally likely.
  std::uint32_t best_have = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t ties = 0;
  Key best{};
  bool any = false;
  for (const auto& [file_id, bits] : p->second) {
    auto f = files_.find(file_id);
    if (f == files_.end()) continue;
    for (std::uint32_t i = 0; i < bits.size() && i < f->second.slots.size(); ++i) {
      if (!bits[i]) continue;
      Slot& s = f->second.slots[i];
      if (s.have > best_have || !FreeLocked(file_id, i, s)) continue;
      if (s.have < best_have) {
        best_have = s.have;
        ties = 0;
      }
      ++ties;
      if (ties == 1 || random_() % ties == 0) best = {file_id, i};
      any = true;
    }
  }
  HttpBlockRef b;
  if (any && TakeLocked(peer, best.first, best.second, b)) return b;
  if (any) return std::nullopt;
  std::optional<HttpBlockRef> copy = PeerEndGame(peer);
  if (copy && end_game != nullptr) *end_game = true;
  return copy;
}

// No Free block anywhere: the peer is asked for a copy of a block others
// hold, the one with the fewest holders first, and among those the last of
// the file: HTTP runs go forward, so that is the far end of a run, which
// its request reaches last (and the request ends early once the rest of
// its run is complete). A block that only peer links hold is left to them
// until the last few blocks: a second copy would take a peer's upload from
// a player that lacks the block. (Silence says little here: in a large
// swarm a peer shares its upload among many links, and one block takes
// longer than a link needs to be called silent; a link that stalls for
// good ends at its time-out, and its blocks go back.)
std::optional<HttpBlockRef> BlockScheduler::PeerEndGame(SourceId peer) {
  if (AnyFreeLocked()) return std::nullopt;
  auto p = has_.find(peer);
  if (p == has_.end()) return std::nullopt;
  // With the last few blocks left, answering peers' blocks are copied too:
  // most players have what the others need by then, and uploads are idle.
  const bool last_few = !UndoneMoreThanLocked(kEndGameCopyAllBlocks);
  Key best{};
  std::size_t fewest = kMaxEndGameOwners;
  for (const auto& [file_id, bits] : p->second) {
    auto f = files_.find(file_id);
    if (f == files_.end()) continue;
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bits.size(), f->second.slots.size()));
    for (std::uint32_t i = n; i-- > 0;) {
      Slot& s = f->second.slots[i];
      if (!bits[i] || s.held >= fewest || HoldsLocked(s, peer) || DoneLocked(file_id, i, s) ||
          (!last_few && HeldByPeersOnlyLocked(s))) {
        continue;
      }
      fewest = s.held;
      best = {file_id, i};
    }
  }
  HttpBlockRef b;
  if (fewest < kMaxEndGameOwners && TakeLocked(peer, best.first, best.second, b)) return b;
  return std::nullopt;
}

BlockScheduler::Run BlockScheduler::PickHttpRun(SourceId run, std::uint32_t min_level, bool allow_normal,
                                                std::size_t max) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  if (max == 0) return {};
  Run r = HttpPriorityRun(run, min_level, max);
  if (!r.blocks.empty() || !allow_normal) return r;
  r = HttpNormalRun(run, max);
  if (!r.blocks.empty()) return r;
  return HttpEndGameRun(run, max);
}

BlockScheduler::Run BlockScheduler::HttpPriorityRun(SourceId run, std::uint32_t min_level, std::size_t max) {
  Run r;
  WalkPriority(min_level, [&](std::uint32_t file_id, std::uint32_t index, std::uint32_t level) {
    if (!r.blocks.empty()) {
      const HttpBlockRef& last = r.blocks.back();
      // Overlapping segments: blocks already taken are passed over.
      if (last.file_id == file_id && index <= last.index) return true;
      // A run continues across segments only while it stays contiguous.
      if (last.file_id != file_id || last.index + 1 != index) return false;
    }
    Slot* s = SlotOf(file_id, index);
    HttpBlockRef b;
    if (s != nullptr && FreeLocked(file_id, index, *s) && TakeLocked(run, file_id, index, b)) {
      if (r.blocks.empty()) r.level = level;
      r.blocks.push_back(b);
      return r.blocks.size() < max;
    }
    return r.blocks.empty();  // the first block that is not Free ends a run
  });
  r.priority = !r.blocks.empty();
  return r;
}

// A run over Free blocks that no live peer has. While no live peer has
// announced a block it walks forward from the file's HTTP begin block,
// never wrapping into block 0. Then it starts at a random such block, preferring one that does
// not follow a block the swarm has (a peer that announced that block is
// likely fetching this one from the CDN now), so that players fetch
// different parts; such a run can be cut where a peer announces one of its
// blocks. When every Free block is in the swarm, the CDN takes one of the
// rarest, a block at a time, only while no peer link fetches for us:
// otherwise the peers deliver them, and the CDN's bytes are left for blocks
// the swarm lacks.
BlockScheduler::Run BlockScheduler::HttpNormalRun(SourceId run, std::size_t max) {
  const std::vector<std::uint32_t> order = FileOrderLocked();
  auto take_from = [&](std::uint32_t id, std::uint32_t first, std::size_t most, std::uint32_t limit) {
    FileSlots& f = files_[id];
    const auto n = static_cast<std::uint32_t>(f.slots.size());
    Run r;
    for (std::uint32_t i = first; i < n && r.blocks.size() < most; ++i) {
      HttpBlockRef b;
      if (!FreeLocked(id, i, f.slots[i]) || f.slots[i].live > limit || !TakeLocked(run, id, i, b)) break;
      r.blocks.push_back(b);
    }
    return r;
  };
  bool any_live = false;
  for (std::uint32_t id : order) {
    const std::vector<Slot>& slots = files_[id].slots;
    any_live = any_live || std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.live > 0; });
  }
  // With live peers around, the CDN's bytes for this player are its share
  // of the CDN's whole egress however many runs split them: more runs only
  // make each block take longer to reach the swarm. So one run at a time,
  // and an idle thread's look ends here while another goes on.
  if (any_live && HttpRunsGoingLocked() >= kMaxCdnRunsWithPeers) return {};
  // At the start, while nothing is known of the swarm, one short run at a
  // time: every run splits the CDN's bytes for us, and in a flash crowd a
  // block shared early keeps the players' uploads busy. A player alone
  // goes on with all its runs after its first few blocks.
  if (!any_live && !DoneAtLeastLocked(kStartBlocks)) {
    if (CdnRunsGoingLocked() > 0) return {};
    max = std::min(max, kFirstRunBlocks);
  }
  if (!any_live) {
    for (std::uint32_t id : order) {
      FileSlots& f = files_[id];
      const auto n = static_cast<std::uint32_t>(f.slots.size());
      for (std::uint32_t k = 0; k < n; ++k) {
        Run r = take_from(id, (f.begin + k) % n, max, 0);
        if (!r.blocks.empty()) {
          cuttable_[run] = RunProgress{id, std::nullopt};
          return r;
        }
      }
    }
    return {};
  }
  std::vector<Key> starts, second;  // second: those that follow a block the swarm has
  for (std::uint32_t id : order) {
    FileSlots& f = files_[id];
    for (std::uint32_t i = 0; i < f.slots.size(); ++i) {
      if (f.slots[i].live != 0 || DoneLocked(id, i, f.slots[i])) continue;
      if (f.slots[i].held != 0) continue;
      (i > 0 && f.slots[i - 1].live > 0 ? second : starts).push_back({id, i});
    }
  }
  if (starts.empty()) starts.swap(second);
  if (!starts.empty()) {
    const Key first = starts[random_() % starts.size()];
    Run r = take_from(first.first, first.second, max, 0);
    if (!r.blocks.empty()) {
      cuttable_[run] = RunProgress{first.first, std::nullopt};
      return r;
    }
  }
  if (held_by_peers_ > 0) return {};
  std::uint32_t limit = std::numeric_limits<std::uint32_t>::max();
  for (std::uint32_t id : order) {
    FileSlots& f = files_[id];
    for (std::uint32_t i = 0; i < f.slots.size(); ++i) {
      if (FreeLocked(id, i, f.slots[i])) limit = std::min(limit, f.slots[i].live);
    }
  }
  if (limit == std::numeric_limits<std::uint32_t>::max()) return {};
  for (std::uint32_t id : order) {
    FileSlots& f = files_[id];
    const auto n = static_cast<std::uint32_t>(f.slots.size());
    for (std::uint32_t k = 0; k < n; ++k) {
      Run r = take_from(id, (f.begin + k) % n, 1, limit);
      if (!r.blocks.empty()) return r;
    }
  }
  return {};
}

// The end game for an HTTP thread: a contiguous run of blocks that only
// silent peers hold, each with room for another copy. A block an HTTP run
// or a peer that delivers holds is left to it.
BlockScheduler::Run BlockScheduler::HttpEndGameRun(SourceId run, std::size_t max) {
  if (AnyFreeLocked()) return {};
  // Left to its holders: an HTTP run (a holder without a peer record) or a
  // peer that is not silent fetches it.
  auto left_to_holders = [&](const Slot& s) {
    for (std::size_t k = 0; k < s.held; ++k) {
      if (has_.count(s.owners[k]) == 0 || !SilentLocked(s.owners[k])) return true;
    }
    return false;
  };
  for (std::uint32_t id : FileOrderLocked()) {
    FileSlots& f = files_[id];
    const auto n = static_cast<std::uint32_t>(f.slots.size());
    auto fits = [&](std::uint32_t i) {
      const Slot& s = f.slots[i];
      return s.held < kMaxEndGameOwners && !DoneLocked(id, i, f.slots[i]) && !left_to_holders(s);
    };
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint32_t first = (f.begin + k) % n;
      if (!fits(first)) continue;
      Run r;
      r.end_game = true;
      for (std::uint32_t i = first; i < n && r.blocks.size() < max && fits(i); ++i) {
        HttpBlockRef b;
        if (!TakeLocked(run, id, i, b)) break;
        r.blocks.push_back(b);
      }
      if (!r.blocks.empty()) return r;
    }
  }
  return {};
}

// ---------------------------------------------------------------- invariant

void BlockScheduler::CheckInvariantOnMutation() const {
  if (slot_count_ * (has_.size() + 1) > kInvariantWalkCost && ++checks_since_walk_ < kInvariantWalkEvery) return;
  checks_since_walk_ = 0;
  CheckInvariant();
}

void BlockScheduler::CheckInvariant() const {
  // Per file, per block: the peers that have it, and the live ones.
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>> counted;
  for (const auto& [file_id, f] : files_) counted[file_id].assign(f.slots.size(), {0, 0});
  for (const auto& [peer, files] : has_) {
    const bool live = silent_.count(peer) == 0;
    for (const auto& [file_id, bits] : files) {
      auto c = counted.find(file_id);
      KESTRA_INVARIANT(c != counted.end() && bits.size() == c->second.size(), "a peer record of an unknown file");
      for (std::uint32_t i = 0; i < bits.size(); ++i) {
        if (!bits[i]) continue;
        ++c->second[i].first;
        if (live) ++c->second[i].second;
      }
    }
  }
  std::size_t holdings = 0;
  for (const auto& [file_id, f] : files_) {
    const std::uint32_t id = file_id;  // a name the lambda below can take
    const auto& counts = counted.at(id);
    for (std::uint32_t i = 0; i < f.slots.size(); ++i) {
      const Slot& s = f.slots[i];
      KESTRA_INVARIANT(s.held <= kMaxEndGameOwners, "more holders than copies allowed");
      KESTRA_INVARIANT(s.have == counts[i].first, "availability differs from the peers' records");
      KESTRA_INVARIANT(s.live == counts[i].second, "live availability differs from the peers' standing");
      for (std::size_t a = 0; a < s.held; ++a) {
        KESTRA_INVARIANT(s.owners[a] != 0, "a holder without an id");
        for (std::size_t b = a + 1; b < s.held; ++b) KESTRA_INVARIANT(s.owners[a] != s.owners[b], "one holder twice");
        auto h = held_.find(s.owners[a]);
        KESTRA_INVARIANT(h != held_.end() &&
                             std::any_of(h->second.begin(), h->second.end(),
                                         [&](const HttpBlockRef& r) { return r.file_id == id && r.index == i; }),
                         "a holder that does not list the block");
        ++holdings;
      }
    }
  }
  std::size_t listed = 0, by_peers = 0, runs = 0;
  for (const auto& [source, list] : held_) {
    listed += list.size();
    if (has_.count(source) != 0) {
      by_peers += list.size();
    } else {
      runs += !list.empty();
    }
  }
  KESTRA_INVARIANT(listed == holdings, "a source lists a block it does not hold");
  KESTRA_INVARIANT(by_peers == held_by_peers_ && runs == http_runs_holding_, "holding counts differ from the lists");
  for (const auto& [run, progress] : cuttable_) {
    KESTRA_INVARIANT(held_.count(run) != 0 && has_.count(run) == 0, "a cuttable run that holds nothing");
  }
}

}  // namespace zelt
