#include "downloader/net/block_scheduler.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "downloader/framework/log.h"

namespace zelt {

namespace {

bool TestBit(const std::uint64_t* words, std::uint32_t i) { return (words[i / 64] >> (i % 64)) & 1u; }
void SetBit(std::uint64_t* words, std::uint32_t i) { words[i / 64] |= std::uint64_t{1} << (i % 64); }
void ClearBit(std::uint64_t* words, std::uint32_t i) { words[i / 64] &= ~(std::uint64_t{1} << (i % 64)); }

// The bits of word w that lie in [from, to).
std::uint64_t RangeMask(std::size_t w, std::uint32_t from, std::uint32_t to) {
  const std::uint64_t lo = std::uint64_t{w} * 64;
  std::uint64_t mask = ~std::uint64_t{0};
  if (from > lo) mask &= ~std::uint64_t{0} << (from - lo);
  if (to < lo + 64) mask &= (std::uint64_t{1} << (to - lo)) - 1;
  return mask;
}

// Calls visit(i) for each i in [from, to), ascending, whose bit is set in
// word(w) (a word of the bitset the caller combines); visit returns false
// to stop. False when stopped.
template <class Word, class Visit>
bool ForEachBit(std::uint32_t from, std::uint32_t to, Word word, Visit visit) {
  if (from >= to) return true;
  for (std::size_t w = from / 64; w <= (to - 1) / 64; ++w) {
    std::uint64_t x = word(w) & RangeMask(w, from, to);
    while (x != 0) {
      const auto i = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(x)));
      if (!visit(i)) return false;
      x &= x - 1;
    }
  }
  return true;
}

// The same, descending.
template <class Word, class Visit>
bool ForEachBitDown(std::uint32_t from, std::uint32_t to, Word word, Visit visit) {
  if (from >= to) return true;
  for (std::size_t w = (to - 1) / 64 + 1; w-- > from / 64;) {
    std::uint64_t x = word(w) & RangeMask(w, from, to);
    while (x != 0) {
      const int top = 63 - std::countl_zero(x);
      if (!visit(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(top)))) return false;
      x &= ~(std::uint64_t{1} << top);
    }
  }
  return true;
}

}  // namespace

BlockScheduler::BlockScheduler(IHttpBlockSource& store, std::uint32_t seed)
    : store_(store), seed_(seed), random_(seed) {}

SourceId BlockScheduler::NewSource() {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_source_++;
}

// The files are registered before any source starts; a file unknown at
// first sight is looked for again on the next call, until one is known.
void BlockScheduler::LoadFilesLocked() {
  if (loaded_) return;
  for (std::uint32_t id : store_.FileIds()) {
    if (std::any_of(files_.begin(), files_.end(), [&](const FileRange& f) { return f.id == id; })) continue;
    std::uint32_t blocks = 0, peer_start = 0;
    if (!store_.FileShape(id, blocks, peer_start)) continue;
    FileRange f;
    f.id = id;
    f.count = blocks;
    f.begin = blocks == 0 ? 0 : (peer_start + 1) % blocks;
    files_.push_back(f);
  }
  loaded_ = !files_.empty();
  if (!loaded_) return;
  std::sort(files_.begin(), files_.end(), [](const FileRange& a, const FileRange& b) { return a.id < b.id; });
  std::uint64_t total = 0;
  for (FileRange& f : files_) {
    f.first = static_cast<std::uint32_t>(total);
    total += f.count;
  }
  blocks_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, kNoBlock - 1));
  words_ = (std::size_t{blocks_} + 63) / 64;
  have_.assign(blocks_, 0);
  live_.assign(blocks_, 0);
  holders_.assign(blocks_, 0);
  free_.assign(words_, 0);
  done_.assign(words_, 0);
  live_any_.assign(words_, 0);
  file_first_.assign(words_, 0);
  for (std::uint32_t i = 0; i < blocks_; ++i) SetBit(free_.data(), i);
  for (const FileRange& f : files_) {
    if (f.count != 0 && f.first < blocks_) SetBit(file_first_.data(), f.first);
  }
  one_file_ = files_.size() == 1 && files_[0].count == blocks_;
  one_file_id_ = files_[0].id;
}

std::uint32_t BlockScheduler::BlockOf(std::uint32_t file_id, std::uint32_t index) {
  LoadFilesLocked();
  if (one_file_) return file_id == one_file_id_ && index < blocks_ ? index : kNoBlock;
  auto it = std::lower_bound(files_.begin(), files_.end(), file_id,
                             [](const FileRange& f, std::uint32_t id) { return f.id < id; });
  if (it == files_.end() || it->id != file_id || index >= it->count) return kNoBlock;
  const std::uint64_t block = std::uint64_t{it->first} + index;
  return block < blocks_ ? static_cast<std::uint32_t>(block) : kNoBlock;
}

const BlockScheduler::FileRange& BlockScheduler::FileOf(std::uint32_t block) const {
  auto it = std::upper_bound(files_.begin(), files_.end(), block,
                             [](std::uint32_t b, const FileRange& f) { return b < f.first; });
  return *(it - 1);
}

bool BlockScheduler::DoneLocked(std::uint32_t block) {
  if (TestBit(done_.data(), block)) return true;
  const FileRange& f = FileOf(block);
  if (!store_.BlockDone(f.id, block - f.first)) return false;
  SetBit(done_.data(), block);
  ClearBit(free_.data(), block);
  return true;
}

bool BlockScheduler::FreeLocked(std::uint32_t block) {
  return TestBit(free_.data(), block) && !DoneLocked(block);
}

bool BlockScheduler::AnyFreeLocked() {
  LoadFilesLocked();
  return !ForEachBit(0, blocks_, [&](std::size_t w) { return free_[w]; },
                     [&](std::uint32_t b) { return DoneLocked(b); });
}

// ---------------------------------------------------------------- sources

BlockScheduler::Source* BlockScheduler::FindSource(SourceId id) {
  auto it = std::lower_bound(sources_.begin(), sources_.end(), id,
                             [](const Source& s, SourceId v) { return s.id < v; });
  return it != sources_.end() && it->id == id ? &*it : nullptr;
}

const BlockScheduler::Source* BlockScheduler::FindSource(SourceId id) const {
  auto it = std::lower_bound(sources_.begin(), sources_.end(), id,
                             [](const Source& s, SourceId v) { return s.id < v; });
  return it != sources_.end() && it->id == id ? &*it : nullptr;
}

// Ids grow, so a new record goes at the end, or near it.
BlockScheduler::Source& BlockScheduler::SourceFor(SourceId id) {
  auto it = std::lower_bound(sources_.begin(), sources_.end(), id,
                             [](const Source& s, SourceId v) { return s.id < v; });
  if (it != sources_.end() && it->id == id) return *it;
  Source s;
  s.id = id;
  return *sources_.insert(it, s);
}

void BlockScheduler::DropIfIdleLocked(SourceId id) {
  auto it = std::lower_bound(sources_.begin(), sources_.end(), id,
                             [](const Source& s, SourceId v) { return s.id < v; });
  if (it == sources_.end() || it->id != id) return;
  if (it->bits != kNoBits || it->held != 0 || it->silent || it->delivered) return;
  sources_.erase(it);
}

bool BlockScheduler::IsPeerLocked(SourceId id) const {
  const Source* s = FindSource(id);
  return s != nullptr && s->bits != kNoBits;
}

bool BlockScheduler::SilentLocked(SourceId peer) const {
  const Source* s = FindSource(peer);
  return s != nullptr && s->silent;
}

void BlockScheduler::AddLive(std::uint32_t block) {
  if (live_[block]++ == 0) {
    SetBit(live_any_.data(), block);
    ++live_blocks_;
  }
}

void BlockScheduler::RemoveLive(std::uint32_t block) {
  if (--live_[block] == 0) {
    ClearBit(live_any_.data(), block);
    --live_blocks_;
  }
}

// ---------------------------------------------------------------- holding

bool BlockScheduler::HoldsLocked(std::uint32_t block, SourceId source) const {
  if (holders_[block] == 0) return false;
  return std::any_of(holdings_.begin(), holdings_.end(),
                     [&](const Holding& h) { return h.block == block && h.owner == source; });
}

void BlockScheduler::SetPeerLinks(std::size_t links) {
  std::lock_guard<std::mutex> lock(mutex_);
  peer_links_ = links;
}

std::size_t BlockScheduler::RequestBudget() {
  std::lock_guard<std::mutex> lock(mutex_);
  return RequestBudgetLocked();
}

// While few of the swarm's players hold blocks, every player asks those
// few, and a request waits behind all the others' (the first blocks of a
// flash crowd reach many players at once): with the whole budget each,
// the players' requests would sit in those queues long after the others
// got blocks to give, and the uploads of the others stay idle. So the
// budget is the share of the links whose peers announced something.
std::size_t BlockScheduler::RequestBudgetLocked() const {
  if (peer_links_ == 0) return kPeerRequestBudget;
  const std::size_t budget = kPeerRequestBudget * peers_ / std::max(peer_links_, peers_);
  return std::clamp<std::size_t>(budget, 1, kPeerRequestBudget);
}

// A peer shares its upload among the links that ask it, so every request
// in flight splits it further: a deep queue only makes each block late (in
// a large swarm later than the request time-out), and the blocks waiting
// in it could come from others sooner. A player's requests are therefore
// a budget spread over its peers.
bool BlockScheduler::PeerHasRoomLocked(const Source& peer) const {
  const std::size_t budget = RequestBudgetLocked();
  const std::size_t per_link = std::max<std::size_t>(1, budget / peers_);
  return peer.held < per_link && held_by_peers_ < budget;
}

// With more peers than the budget, a link that holds nothing asks with
// chance 1/peers each time: the links are walked in the same order
// everywhere, and the first in it must not get every player's requests.
bool BlockScheduler::DrawAllowsLocked() {
  return peers_ <= kPeerRequestBudget || random_() % peers_ == 0;
}

bool BlockScheduler::HeldByPeersOnlyLocked(std::uint32_t block) const {
  if (holders_[block] == 0) return false;
  return std::all_of(holdings_.begin(), holdings_.end(),
                     [&](const Holding& h) { return h.block != block || IsPeerLocked(h.owner); });
}

bool BlockScheduler::TakeLocked(SourceId source, std::uint32_t file_id, std::uint32_t index, HttpBlockRef& out) {
  const std::uint32_t block = BlockOf(file_id, index);
  if (block == kNoBlock || DoneLocked(block) || HoldsLocked(block, source) ||
      holders_[block] >= kMaxEndGameOwners) {
    return false;
  }
  if (holders_[block] == 0) {
    // The store shows the block Allocated while anyone holds it. A block it
    // already shows so without a holder here is a leftover of an earlier
    // session's state: taken all the same.
    if (!store_.AllocBlock(file_id, index, out)) {
      if (DoneLocked(block) || !store_.BlockAt(file_id, index, out)) return false;
    }
  } else if (!store_.BlockAt(file_id, index, out)) {
    return false;
  }
  ++holders_[block];
  ClearBit(free_.data(), block);
  holdings_.push_back(Holding{source, block, out});
  Source& s = SourceFor(source);
  ++s.held;
  const bool peer = s.bits != kNoBits;
  if (peer) {
    ++held_by_peers_;
  } else if (s.held == 1) {
    ++http_runs_holding_;
  }
  // A peer asked before it ever delivered is silent until its first block.
  if (peer && !s.delivered) SetSilentLocked(source, true);
  return true;
}

void BlockScheduler::SetSilentLocked(SourceId peer, bool silent) {
  Source* s = FindSource(peer);
  if (s == nullptr && !silent) return;
  if (s == nullptr) s = &SourceFor(peer);
  if (s->silent == silent) return;
  s->silent = silent;
  if (s->bits != kNoBits) {
    const std::uint64_t* bits = PeerBits(*s);
    ForEachBit(0, blocks_, [&](std::size_t w) { return bits[w]; }, [&](std::uint32_t b) {
      if (silent) {
        RemoveLive(b);
      } else {
        AddLive(b);
      }
      return true;
    });
  }
  if (!silent) DropIfIdleLocked(peer);
}

bool BlockScheduler::DoneAtLeastLocked(std::size_t count) {
  std::size_t done = 0;
  for (std::size_t w = 0; w < words_; ++w) done += static_cast<std::size_t>(std::popcount(done_[w]));
  if (done >= count) return true;
  ForEachBit(0, blocks_, [&](std::size_t w) { return ~done_[w]; }, [&](std::uint32_t b) {
    done += DoneLocked(b);
    return done < count;
  });
  return done >= count;
}

bool BlockScheduler::UndoneMoreThanLocked(std::size_t count) {
  std::size_t undone = 0;
  ForEachBit(0, blocks_, [&](std::size_t w) { return ~done_[w]; }, [&](std::uint32_t b) {
    undone += !DoneLocked(b);
    return undone <= count;
  });
  return undone > count;
}

std::size_t BlockScheduler::CdnRunsGoingLocked() const {
  std::size_t going = 0;
  for (const Source& run : sources_) {
    if (!run.cuttable) continue;
    going += std::any_of(holdings_.begin(), holdings_.end(),
                         [&](const Holding& h) { return h.owner == run.id && live_[h.block] == 0; });
  }
  return going;
}

void BlockScheduler::ReleaseLocked(SourceId source, std::uint32_t block) {
  auto it = std::find_if(holdings_.begin(), holdings_.end(),
                         [&](const Holding& h) { return h.block == block && h.owner == source; });
  if (it == holdings_.end()) return;  // another's block, or none: left as it is
  const HttpBlockRef ref = it->ref;
  holdings_.erase(it);
  --holders_[block];
  if (Source* s = FindSource(source)) {
    --s->held;
    if (s->bits != kNoBits) {
      --held_by_peers_;
    } else if (s->held == 0) {
      --http_runs_holding_;
    }
    if (s->held == 0) {
      s->cuttable = false;
      DropIfIdleLocked(source);
    }
  }
  if (holders_[block] == 0) {
    if (!TestBit(done_.data(), block)) SetBit(free_.data(), block);
    store_.FreeIfAllocated(ref);
  }
}

void BlockScheduler::ReleaseAllLocked(SourceId source) {
  std::vector<std::uint32_t> blocks;
  for (const Holding& h : holdings_) {
    if (h.owner == source) blocks.push_back(h.block);
  }
  for (std::uint32_t b : blocks) ReleaseLocked(source, b);
}

void BlockScheduler::Release(SourceId source, const HttpBlockRef& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  const std::uint32_t b = BlockOf(block.file_id, block.index);
  if (b != kNoBlock) ReleaseLocked(source, b);
}

void BlockScheduler::ReleaseAll(SourceId source) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  ReleaseAllLocked(source);
}

bool BlockScheduler::Holds(SourceId source, std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t b = BlockOf(file_id, index);
  return b != kNoBlock && HoldsLocked(b, source);
}

std::size_t BlockScheduler::Holders(std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t b = BlockOf(file_id, index);
  return b == kNoBlock ? 0 : holders_[b];
}

bool BlockScheduler::InEndGame() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !AnyFreeLocked();
}

// ---------------------------------------------------------------- availability

bool BlockScheduler::PeerHas(SourceId peer, std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t block = BlockOf(file_id, index);
  if (block == kNoBlock) return false;
  // News that is not new changes nothing and costs no more than a look: a
  // peer may repeat its bitmap as fast as it can send.
  Source* s = FindSource(peer);
  if (s != nullptr && s->bits != kNoBits && TestBit(PeerBits(*s), block)) return false;
  KESTRA_INVARIANT_CHECK;
  // One bit per block of the registered files: however many bitmaps and
  // broadcasts a peer sends, its record stays this size.
  if (s == nullptr) s = &SourceFor(peer);
  if (s->bits == kNoBits) {
    if (free_rows_.empty()) {
      s->bits = static_cast<std::uint32_t>(peer_bits_.size() / words_);
      peer_bits_.resize(peer_bits_.size() + words_, 0);
    } else {
      s->bits = free_rows_.back();
      free_rows_.pop_back();
    }
    ++peers_;
  }
  SetBit(PeerBits(*s), block);
  ++have_[block];
  if (!s->silent) {
    AddLive(block);
    // A peer not asked yet cuts a run too: its blocks reach the swarm
    // early. One that announces everything and answers nothing cuts once:
    // asked for what it claims, it is silent until it delivers.
    CutRunAtLocked(block);
  }
  return true;
}

void BlockScheduler::CutRunAtLocked(std::uint32_t block) {
  if (holders_[block] != 1) return;
  auto holding = std::find_if(holdings_.begin(), holdings_.end(), [&](const Holding& h) { return h.block == block; });
  if (holding == holdings_.end()) return;
  const SourceId run = holding->owner;
  const FileRange& f = FileOf(block);
  const std::uint32_t index = block - f.first;
  const Source* c = FindSource(run);
  if (c == nullptr || !c->cuttable || c->cut_file != f.id) return;
  if (c->reached_any && c->reached >= index) return;  // its bytes are coming
  std::vector<std::uint32_t> cut;
  for (const Holding& h : holdings_) {
    if (h.owner == run && h.block >= block && h.block < f.first + f.count) cut.push_back(h.block);
  }
  if (cut.empty()) return;
  for (std::uint32_t b : cut) ReleaseLocked(run, b);
  ZLOG(log::kInfo, "BlockScheduler", "http run cut %u[%u-%u]: a peer has it", f.id,
       *std::min_element(cut.begin(), cut.end()) - f.first, *std::max_element(cut.begin(), cut.end()) - f.first);
}

bool BlockScheduler::HttpRunReaches(SourceId run, std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t block = BlockOf(file_id, index);
  if (block == kNoBlock || !HoldsLocked(block, run)) return false;
  if (Source* c = FindSource(run); c != nullptr && c->cuttable && c->cut_file == file_id) {
    c->reached_any = true;
    c->reached = index;
  }
  return true;
}

void BlockScheduler::ForgetBitLocked(SourceId peer, std::uint32_t block) {
  Source* s = FindSource(peer);
  if (s == nullptr || s->bits == kNoBits || !TestBit(PeerBits(*s), block)) return;
  ClearBit(PeerBits(*s), block);
  --have_[block];
  if (!s->silent) RemoveLive(block);
}

void BlockScheduler::PeerLacks(SourceId peer, std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  const std::uint32_t block = BlockOf(file_id, index);
  if (block != kNoBlock) ForgetBitLocked(peer, block);
}

bool BlockScheduler::PeerHasBlock(SourceId peer, std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t block = BlockOf(file_id, index);
  const Source* s = FindSource(peer);
  return block != kNoBlock && s != nullptr && s->bits != kNoBits && TestBit(PeerBits(*s), block);
}

std::uint32_t BlockScheduler::Availability(std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t block = BlockOf(file_id, index);
  return block == kNoBlock ? 0 : have_[block];
}

std::uint32_t BlockScheduler::LiveAvailability(std::uint32_t file_id, std::uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t block = BlockOf(file_id, index);
  return block == kNoBlock ? 0 : live_[block];
}

void BlockScheduler::PeerDelivered(SourceId peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const Source* s = FindSource(peer); s != nullptr && !s->silent && s->delivered) return;
  KESTRA_INVARIANT_CHECK;
  SourceFor(peer).delivered = true;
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
  ReleaseAllLocked(peer);
  auto it = std::lower_bound(sources_.begin(), sources_.end(), peer,
                             [](const Source& s, SourceId v) { return s.id < v; });
  if (it == sources_.end() || it->id != peer) return;
  if (it->bits != kNoBits) {
    std::uint64_t* bits = PeerBits(*it);
    const bool live = !it->silent;
    ForEachBit(0, blocks_, [&](std::size_t w) { return bits[w]; }, [&](std::uint32_t b) {
      --have_[b];
      if (live) RemoveLive(b);
      return true;
    });
    std::fill(bits, bits + words_, 0);
    free_rows_.push_back(it->bits);
    --peers_;
  }
  sources_.erase(it);
}

// ---------------------------------------------------------------- picks

std::size_t BlockScheduler::FirstFileLocked() {
  LoadFilesLocked();
  return files_.size() > 1 ? static_cast<std::size_t>(random_() % files_.size()) : 0;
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

std::optional<HttpBlockRef> BlockScheduler::PickForPeer(SourceId peer, bool normal_allowed, bool* end_game,
                                                        bool* by_chance) {
  std::lock_guard<std::mutex> lock(mutex_);
  KESTRA_INVARIANT_CHECK;
  if (end_game != nullptr) *end_game = false;
  if (by_chance != nullptr) *by_chance = false;
  const Source* p = FindSource(peer);
  if (p == nullptr || p->bits == kNoBits || !PeerHasRoomLocked(*p)) return std::nullopt;
  // The draw comes once a block is there to take: a link with nothing to
  // take hears a no that stands until something changes, and a caller
  // that asks again on a no by chance does not ask it on every tick.
  bool drawn = false, refused = false;
  auto draw_allows = [&] {
    if (!drawn) {
      drawn = true;
      refused = !DrawAllowsLocked();
      if (refused && by_chance != nullptr) *by_chance = true;
    }
    return !refused;
  };
  const std::uint32_t row = p->bits;  // the record may move as sources come and go; its row does not
  auto bits = [&] { return peer_bits_.data() + std::size_t{row} * words_; };
  std::optional<HttpBlockRef> got;
  WalkPriority(0, [&](std::uint32_t file_id, std::uint32_t index, std::uint32_t) {
    const std::uint32_t block = BlockOf(file_id, index);
    HttpBlockRef b;
    if (block == kNoBlock || !TestBit(bits(), block) || !FreeLocked(block)) return true;
    if (!draw_allows()) return false;
    if (TakeLocked(peer, file_id, index, b)) {
      got = b;
      return false;
    }
    return true;
  });
  if (got || refused || !normal_allowed) return got;
  const std::uint64_t* has = bits();
  // Is there a Free block it has? The store is asked about each until one
  // is not complete (those that are leave free_).
  const bool any_free = !ForEachBit(0, blocks_, [&](std::size_t w) { return has[w] & free_[w]; },
                                    [&](std::uint32_t b) { return DoneLocked(b); });
  if (!any_free) {
    const std::uint32_t copy = PeerEndGameLocked(peer);
    if (copy == kNoBlock || !draw_allows()) return std::nullopt;
    const FileRange& f = FileOf(copy);
    HttpBlockRef b;
    if (!TakeLocked(peer, f.id, copy - f.first, b)) return std::nullopt;
    if (end_game != nullptr) *end_game = true;
    return b;
  }
  if (!draw_allows()) return std::nullopt;
  // Rarest first, random among equals: the fewest holders over the Free
  // blocks the peer has, then one of the blocks with that count.
  std::uint32_t best_have = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t ties = 0;
  ForEachBit(0, blocks_, [&](std::size_t w) { return has[w] & free_[w]; }, [&](std::uint32_t b) {
    if (have_[b] > best_have || DoneLocked(b)) return true;
    if (have_[b] < best_have) {
      best_have = have_[b];
      ties = 0;
    }
    ++ties;
    return true;
  });
  // Done blocks left free_ in the walk above: the same walk finds the
  // ties again, without asking the store.
  std::uint32_t nth = ties > 1 ? static_cast<std::uint32_t>(random_() % ties) : 0;
  std::uint32_t chosen = kNoBlock;
  ForEachBit(0, blocks_, [&](std::size_t w) { return has[w] & free_[w]; }, [&](std::uint32_t b) {
    if (have_[b] != best_have) return true;
    if (nth-- != 0) return true;
    chosen = b;
    return false;
  });
  if (chosen == kNoBlock) return std::nullopt;
  const FileRange& f = FileOf(chosen);
  HttpBlockRef b;
  if (TakeLocked(peer, f.id, chosen - f.first, b)) return b;
  return std::nullopt;
}

// No Free block anywhere: the peer is asked for a copy of a block others
// hold, the one with the fewest holders first, and among those the last of
// the file: HTTP runs go forward, so that is the far end of a run, which
// its request reaches last (and the request ends early once the rest of
// its run is complete). A block that only peer links hold is left to them
// until the last few blocks, and before those a block gets one copy at
// most: each copy takes a peer's upload from a player that lacks the
// block, and the copies of a CDN run's blocks (slow while the CDN is
// shared by the whole swarm) would otherwise waste a tenth of the swarm's
// uploads. (Silence says little here: in a large
// swarm a peer shares its upload among many links, and one block takes
// longer than a link needs to be called silent; a link that stalls for
// good ends at its time-out, and its blocks go back.)
std::uint32_t BlockScheduler::PeerEndGameLocked(SourceId peer) {
  if (AnyFreeLocked()) return kNoBlock;
  const Source* p = FindSource(peer);
  if (p == nullptr || p->bits == kNoBits) return kNoBlock;
  const std::uint64_t* has = PeerBits(*p);
  // With the last few blocks left, answering peers' blocks are copied too:
  // most players have what the others need by then, and uploads are idle.
  const bool last_few = !UndoneMoreThanLocked(kEndGameCopyAllBlocks);
  std::uint32_t best = kNoBlock;
  // Fewer holders than this, and fewer than the best found so far.
  std::size_t fewest = last_few ? kMaxEndGameOwners : kEndGameEarlyHolders;
  for (const FileRange& f : files_) {
    ForEachBitDown(f.first, f.first + f.count, [&](std::size_t w) { return has[w] & ~done_[w]; },
                   [&](std::uint32_t b) {
                     if (holders_[b] >= fewest || HoldsLocked(b, peer) || DoneLocked(b) ||
                         (!last_few && HeldByPeersOnlyLocked(b))) {
                       return true;
                     }
                     fewest = holders_[b];
                     best = b;
                     return true;
                   });
  }
  return best;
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
    const std::uint32_t block = BlockOf(file_id, index);
    HttpBlockRef b;
    if (block != kNoBlock && FreeLocked(block) && TakeLocked(run, file_id, index, b)) {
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
// Where a CDN run starts while live peers are around: a random one of the
// Free blocks no live peer has. Starts are those that do not follow (in
// their file) a block the swarm has; the others come second. The store is
// asked about each first, so that done blocks leave free_. The files are
// walked from `first_file` on, as the caller walks them.
std::uint32_t BlockScheduler::DrawRunStartLocked(std::size_t first_file) {
  ForEachBit(0, blocks_, [&](std::size_t w) { return free_[w] & ~live_any_[w]; }, [&](std::uint32_t b) {
    DoneLocked(b);
    return true;
  });
  auto after_live = [&](std::size_t w) {
    const std::uint64_t carry = w == 0 ? 0 : live_any_[w - 1] >> 63;
    return ((live_any_[w] << 1) | carry) & ~file_first_[w];
  };
  auto starts_word = [&](std::size_t w) { return free_[w] & ~live_any_[w] & ~after_live(w); };
  auto second_word = [&](std::size_t w) { return free_[w] & ~live_any_[w] & after_live(w); };
  std::size_t starts = 0, second = 0;
  for (std::size_t w = 0; w < words_; ++w) {
    const std::uint64_t in_range = RangeMask(w, 0, blocks_);
    starts += static_cast<std::size_t>(std::popcount(starts_word(w) & in_range));
    second += static_cast<std::size_t>(std::popcount(second_word(w) & in_range));
  }
  if (starts == 0 && second == 0) return kNoBlock;
  const bool use_starts = starts != 0;
  std::size_t nth = static_cast<std::size_t>(random_() % (use_starts ? starts : second));
  std::uint32_t chosen = kNoBlock;
  for (std::size_t k = 0; k < files_.size() && chosen == kNoBlock; ++k) {
    const FileRange& f = files_[(first_file + k) % files_.size()];
    auto visit = [&](std::uint32_t b) {
      if (nth-- != 0) return true;
      chosen = b;
      return false;
    };
    if (use_starts) {
      ForEachBit(f.first, f.first + f.count, starts_word, visit);
    } else {
      ForEachBit(f.first, f.first + f.count, second_word, visit);
    }
  }
  return chosen;
}

BlockScheduler::Run BlockScheduler::HttpNormalRun(SourceId run, std::size_t max) {
  const std::size_t first_file = FirstFileLocked();
  auto file_in_order = [&](std::size_t k) -> const FileRange& { return files_[(first_file + k) % files_.size()]; };
  // Takes Free blocks that at most `limit` live peers have, forward from
  // the index, within the file.
  auto take_from = [&](const FileRange& f, std::uint32_t first, std::size_t most, std::uint32_t limit) {
    Run r;
    for (std::uint32_t i = first; i < f.count && r.blocks.size() < most; ++i) {
      const std::uint32_t block = f.first + i;
      HttpBlockRef b;
      if (!FreeLocked(block) || live_[block] > limit || !TakeLocked(run, f.id, i, b)) break;
      r.blocks.push_back(b);
    }
    return r;
  };
  // The first run take_from gives, walking the file's Free blocks from its
  // HTTP begin block round to it.
  auto first_run_from_begin = [&](const FileRange& f, std::size_t most, std::uint32_t limit) {
    Run r;
    auto visit = [&](std::uint32_t block) {
      if (live_[block] > limit || DoneLocked(block)) return true;
      r = take_from(f, block - f.first, most, limit);
      return r.blocks.empty();
    };
    auto free_word = [&](std::size_t w) { return free_[w]; };
    if (ForEachBit(f.first + f.begin, f.first + f.count, free_word, visit)) {
      ForEachBit(f.first, f.first + f.begin, free_word, visit);
    }
    return r;
  };
  // A run of the CDN's that peers delivering may cut short, within its file.
  auto cuttable = [&](const FileRange& f, Run r) {
    Source& s = SourceFor(run);
    s.cuttable = true;
    s.reached_any = false;
    s.cut_file = f.id;
    return r;
  };
  const bool any_live = live_blocks_ > 0;
  // With live peers around, the CDN's bytes for this player are its share
  // of the CDN's whole egress however many runs split them: more runs only
  // make each block take longer to reach the swarm. So one run at a time,
  // and an idle thread's look ends here while another goes on.
  if (any_live && http_runs_holding_ >= kMaxCdnRunsWithPeers) return {};
  // At the start, while nothing is known of the swarm, one short run at a
  // time: every run splits the CDN's bytes for us, and in a flash crowd a
  // block shared early keeps the players' uploads busy. A player alone
  // goes on with all its runs after its first few blocks.
  if (!any_live && !DoneAtLeastLocked(kStartBlocks)) {
    if (CdnRunsGoingLocked() > 0) return {};
    max = std::min(max, kFirstRunBlocks);
  }
  if (!any_live) {
    for (std::size_t k = 0; k < files_.size(); ++k) {
      const FileRange& f = file_in_order(k);
      Run r = first_run_from_begin(f, max, 0);
      if (!r.blocks.empty()) return cuttable(f, std::move(r));
    }
    return {};
  }
  if (const std::uint32_t chosen = DrawRunStartLocked(first_file); chosen != kNoBlock) {
    const FileRange& f = FileOf(chosen);
    Run r = take_from(f, chosen - f.first, max, 0);
    if (!r.blocks.empty()) return cuttable(f, std::move(r));
  }
  if (held_by_peers_ > 0) return {};
  std::uint32_t limit = std::numeric_limits<std::uint32_t>::max();
  ForEachBit(0, blocks_, [&](std::size_t w) { return free_[w]; }, [&](std::uint32_t b) {
    if (!DoneLocked(b)) limit = std::min(limit, live_[b]);
    return true;
  });
  if (limit == std::numeric_limits<std::uint32_t>::max()) return {};
  for (std::size_t k = 0; k < files_.size(); ++k) {
    Run r = first_run_from_begin(file_in_order(k), 1, limit);
    if (!r.blocks.empty()) return r;
  }
  return {};
}

// The end game for an HTTP thread: a contiguous run of blocks that only
// silent peers hold, each with room for another copy. A block an HTTP run
// or a peer that delivers holds is left to it. Only the last few blocks
// are copied so: before, a peer's answer may be late only because its
// upload is shared by a large swarm, and the CDN, shared by that swarm
// too, brings a copy later still and pays for it.
BlockScheduler::Run BlockScheduler::HttpEndGameRun(SourceId run, std::size_t max) {
  if (AnyFreeLocked() || UndoneMoreThanLocked(kEndGameCopyAllBlocks)) return {};
  // Left to its holders: an HTTP run (a holder without a peer record) or a
  // peer that is not silent fetches it.
  auto left_to_holders = [&](std::uint32_t block) {
    return std::any_of(holdings_.begin(), holdings_.end(), [&](const Holding& h) {
      if (h.block != block) return false;
      const Source* s = FindSource(h.owner);
      return s == nullptr || s->bits == kNoBits || !s->silent;
    });
  };
  const std::size_t first_file = FirstFileLocked();
  for (std::size_t k = 0; k < files_.size(); ++k) {
    const FileRange& f = files_[(first_file + k) % files_.size()];
    auto fits = [&](std::uint32_t i) {
      const std::uint32_t block = f.first + i;
      return holders_[block] < kMaxEndGameOwners && !DoneLocked(block) && !left_to_holders(block);
    };
    for (std::uint32_t k2 = 0; k2 < f.count; ++k2) {
      const std::uint32_t first = (f.begin + k2) % f.count;
      if (!fits(first)) continue;
      Run r;
      r.end_game = true;
      for (std::uint32_t i = first; i < f.count && r.blocks.size() < max && fits(i); ++i) {
        HttpBlockRef b;
        if (!TakeLocked(run, f.id, i, b)) break;
        r.blocks.push_back(b);
      }
      if (!r.blocks.empty()) return r;
    }
  }
  return {};
}

// ---------------------------------------------------------------- invariant

void BlockScheduler::CheckInvariantOnMutation() const {
  if (std::size_t{blocks_} * (peers_ + 1) > kInvariantWalkCost && ++checks_since_walk_ < kInvariantWalkEvery) return;
  checks_since_walk_ = 0;
  CheckInvariant();
}

void BlockScheduler::CheckInvariant() const {
  KESTRA_INVARIANT(have_.size() == blocks_ && live_.size() == blocks_ && holders_.size() == blocks_,
                   "per-block arrays of another size");
  std::vector<std::uint32_t> have(blocks_, 0), live(blocks_, 0), holders(blocks_, 0);
  std::size_t peers = 0, by_peers = 0, runs = 0;
  for (std::size_t k = 0; k < sources_.size(); ++k) {
    const Source& s = sources_[k];
    KESTRA_INVARIANT(s.id != 0, "a source without an id");
    KESTRA_INVARIANT(k == 0 || sources_[k - 1].id < s.id, "source records out of order");
    std::size_t held = 0;
    for (const Holding& h : holdings_) held += h.owner == s.id;
    KESTRA_INVARIANT(held == s.held, "a source's holding count differs from its holdings");
    KESTRA_INVARIANT(!s.cuttable || (s.held > 0 && s.bits == kNoBits), "a cuttable run that holds nothing");
    if (s.bits == kNoBits) {
      runs += s.held > 0;
      continue;
    }
    ++peers;
    by_peers += s.held;
    const std::uint64_t* bits = PeerBits(s);
    for (std::size_t w = 0; w < words_; ++w) {
      KESTRA_INVARIANT((bits[w] & ~RangeMask(w, 0, blocks_)) == 0, "a peer record past the last block");
    }
    for (std::uint32_t b = 0; b < blocks_; ++b) {
      if (!TestBit(bits, b)) continue;
      ++have[b];
      if (!s.silent) ++live[b];
    }
  }
  KESTRA_INVARIANT(peers == peers_, "the peer count differs from the records");
  KESTRA_INVARIANT(by_peers == held_by_peers_ && runs == http_runs_holding_, "holding counts differ from the lists");
  for (std::size_t k = 0; k < holdings_.size(); ++k) {
    const Holding& h = holdings_[k];
    KESTRA_INVARIANT(h.block < blocks_ && h.owner != 0, "a holding of no block or by no one");
    KESTRA_INVARIANT(FindSource(h.owner) != nullptr, "a holder without a record");
    for (std::size_t j = k + 1; j < holdings_.size(); ++j) {
      KESTRA_INVARIANT(holdings_[j].block != h.block || holdings_[j].owner != h.owner, "one holder twice");
    }
    ++holders[h.block];
  }
  std::uint32_t live_blocks = 0;
  for (std::uint32_t b = 0; b < blocks_; ++b) {
    KESTRA_INVARIANT(holders_[b] <= kMaxEndGameOwners, "more holders than copies allowed");
    KESTRA_INVARIANT(holders_[b] == holders[b], "a block's holder count differs from its holdings");
    KESTRA_INVARIANT(have_[b] == have[b], "availability differs from the peers' records");
    KESTRA_INVARIANT(live_[b] == live[b], "live availability differs from the peers' standing");
    KESTRA_INVARIANT(TestBit(live_any_.data(), b) == (live_[b] > 0), "the live bitset differs from the counts");
    KESTRA_INVARIANT(TestBit(free_.data(), b) == (holders_[b] == 0 && !TestBit(done_.data(), b)),
                     "the Free bitset differs from the holders and the done blocks");
    live_blocks += live_[b] > 0;
  }
  KESTRA_INVARIANT(live_blocks == live_blocks_, "the count of live blocks differs");
}

}  // namespace zelt
