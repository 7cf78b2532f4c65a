// Who fetches which block next, and who holds each block now.
//
// The HTTP threads and the peer links both ask this one object; nothing else
// records ownership. Every block that is not complete is Free or held: by
// one source (an HTTP run or one peer link's request) or, in the end game
// only, by a few sources at once that each fetch a copy (the first complete
// copy counts; the store ignores the later ones, and nobody is told).
//
// The policy, in the order it applies:
//  - Priority segments first ("setpriority"), walked once here for both
//    kinds of source: an HTTP run takes contiguous Free blocks of the
//    segments, a peer link the first Free block of a segment that its peer has.
//  - Peers: rarest first among the blocks the peer has (availability is
//    counted from the peers' bitmaps and completion broadcasts), random
//    among equals (a seeded generator, so a test can replay a run). The
//    requests in flight are a budget spread over the peers, scaled down
//    while few of the links' peers have announced anything.
//  - HTTP: the CDN seeds the swarm, so a run is taken among the blocks that
//    no connected peer has, forward from the file's HTTP begin block until a
//    live peer announces something. At the very start (kStartBlocks not yet
//    complete, nothing announced) that is one run at a time of
//    kFirstRunBlocks: in a flash crowd every run splits the CDN's egress,
//    and the sooner a block is complete the sooner the players' uploads
//    work. Once a live peer announces something, a run starts at a random
//    such block (players then fetch different parts from the CDN), one
//    that does not follow a block the swarm has when there is one (a
//    peer's own CDN run is likely going on there), and goes forward over
//    such blocks; kMaxCdnRunsWithPeers such runs go at once. A run is cut
//    short where a live peer (one not asked yet too) announces one of its
//    blocks that its request has not reached yet: those blocks go back,
//    and the peers deliver them. Only while no peer link fetches anything
//    for us does the CDN take one of the rarest blocks the swarm has, a
//    block at a time.
//  - Silent peers: a peer asked for a block before it ever delivered one,
//    or whose answers stopped coming (its link tells, after kPeerSilentMs
//    without one), may still be asked, but what it announces keeps neither
//    the CDN nor the end game away and cuts no CDN run: a peer that claims
//    every block and answers nothing cuts runs once, until it is first
//    asked, and does not hold up the download. The next block it delivers
//    makes it count again.
//  - End game: once no block is Free, a source without work asks for a
//    block others hold (the fewest holders first; a peer link the last
//    such block of a file, the far end of an HTTP run, whose request then
//    ends early), up to kMaxEndGameOwners copies of one block. A peer link
//    copies a block that answering peers alone hold only once at most
//    kEndGameCopyAllBlocks are left, and before that one copy of a block at
//    most: a copy takes a peer's upload from a player that lacks the
//    block. An HTTP thread copies only blocks that silent peers alone hold,
//    and only once at most kEndGameCopyAllBlocks are left: the CDN's bytes
//    go to what the swarm cannot deliver.
//
// Taking a block back names its owner: a source can only give back what it
// holds, never another's block. A dropped peer's announcements leave the
// counts with it.
//
// Its state is a few arrays and bitsets over the blocks of all files (laid
// out one file after the other), one bitset per peer and a short list of
// holdings, so that one scheduler stays small and a pick costs a walk over
// words, not blocks: a simulation runs one per player, by the million.
//
// Thread-safe: one lock, taken by every call. Under it the scheduler calls
// the store (block lookups and the Free/Allocated state the status report
// shows), never the other way round.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "downloader/net/http_block_source.h"
#include "platform/invariant.h"

namespace zelt {

// An HTTP run or a peer link; ids are never reused.
using SourceId = std::uint64_t;

// Copies of one block asked for at once in the end game.
inline constexpr std::size_t kMaxEndGameOwners = 3;
// At the start, before the swarm has anything: the blocks that are
// fetched from the CDN one at a time, each in a run of kFirstRunBlocks.
inline constexpr std::size_t kStartBlocks = 2;
inline constexpr std::size_t kFirstRunBlocks = 1;
// HTTP runs one player keeps going at once while live peers are around.
inline constexpr std::size_t kMaxCdnRunsWithPeers = 1;
// In the end game a peer link copies blocks that peer links hold only once
// no more than this many blocks are left; before, a block gets one copy at
// most (kEndGameEarlyHolders holders).
inline constexpr std::size_t kEndGameCopyAllBlocks = 2;
inline constexpr std::size_t kEndGameEarlyHolders = 2;
static_assert(kEndGameEarlyHolders <= kMaxEndGameOwners);
// Blocks a player asks its peers for at once, spread over them: each peer
// link holds at most this over the peers that announced blocks (at least
// one), all of them together at most this. While only some of its links'
// peers have announced anything, the budget is that share of it (at least
// one block): see RequestBudgetLocked.
inline constexpr std::size_t kPeerRequestBudget = 12;
// The invariant's full walk (debug and sanitizer builds only) costs
// blocks x peers: above this it runs on every kInvariantWalkEvery-th check
// of a mutation only.
inline constexpr std::size_t kInvariantWalkCost = 1 << 16;
inline constexpr std::uint32_t kInvariantWalkEvery = 256;

class BlockScheduler {
 public:
  BlockScheduler(IHttpBlockSource& store, std::uint32_t seed);
  BlockScheduler(const BlockScheduler&) = delete;
  BlockScheduler& operator=(const BlockScheduler&) = delete;

  std::uint32_t seed() const { return seed_; }
  SourceId NewSource();

  // The peer links up now, whether their peers announced anything or not
  // (the request budget follows the share that did). Never told: the
  // budget is whole.
  void SetPeerLinks(std::size_t links);
  // Blocks the peer links may hold at once now.
  std::size_t RequestBudget();

  // --- availability ---
  // The peer has the block (a bitmap bit or a completion broadcast); false
  // for a block out of range or already known.
  bool PeerHas(SourceId peer, std::uint32_t file_id, std::uint32_t index);
  // The peer said it lacks the block after all (it answered FAIL).
  void PeerLacks(SourceId peer, std::uint32_t file_id, std::uint32_t index);
  bool PeerHasBlock(SourceId peer, std::uint32_t file_id, std::uint32_t index);
  // How many connected peers have the block; of those, how many are not
  // silent.
  std::uint32_t Availability(std::uint32_t file_id, std::uint32_t index);
  std::uint32_t LiveAvailability(std::uint32_t file_id, std::uint32_t index);
  // The peer delivered a block: it is not silent (any more).
  void PeerDelivered(SourceId peer);
  // The peer's answers stopped coming: silent until it delivers again.
  void PeerSilent(SourceId peer);
  bool IsSilent(SourceId peer);
  // The link is gone: its announcements leave the counts and the blocks it
  // held are given back.
  void ForgetPeer(SourceId peer);

  // --- picks ---
  // One block for the peer's link to ask for; it holds it from now on.
  // normal_allowed false: priority blocks only. end_game (optional) tells
  // whether the block is a copy of one others hold; by_chance (optional),
  // that no block came because the request budget's draw said no to a
  // block there was to take (asked again, the link may get one; any other
  // no, a link with nothing to take included, stands until something
  // changes).
  std::optional<HttpBlockRef> PickForPeer(SourceId peer, bool normal_allowed, bool* end_game = nullptr,
                                          bool* by_chance = nullptr);
  struct Run {
    std::vector<HttpBlockRef> blocks;  // contiguous, of one file
    bool priority = false;
    std::uint32_t level = 0;
    bool end_game = false;  // copies of blocks others hold too
  };
  // A run of at most max blocks for an HTTP request: priority segments of
  // at least min_level first, then (allow_normal) the rest.
  Run PickHttpRun(SourceId run, std::uint32_t min_level, bool allow_normal, std::size_t max);
  // The run's request reached the block (its bytes begin to come): false
  // when the run no longer holds it (a peer announced it, and the run was
  // cut there), and the request is to end.
  bool HttpRunReaches(SourceId run, std::uint32_t file_id, std::uint32_t index);

  // --- giving back ---
  // The source gives the block back; nothing when it does not hold it.
  void Release(SourceId source, const HttpBlockRef& block);
  void ReleaseAll(SourceId source);

  bool Holds(SourceId source, std::uint32_t file_id, std::uint32_t index);
  std::size_t Holders(std::uint32_t file_id, std::uint32_t index);
  // No block is Free: the last blocks are being fetched.
  bool InEndGame();

  // Each block's holders are distinct, within the bound, and each is
  // recorded with the block; each block's counts match the peers that have
  // it; the Free, live and done bitsets match the counts.
  void CheckInvariant() const;

 private:
  // The picks' random choices: a small fast generator (splitmix64) held by
  // value, seeded, so that a test can replay a run.
  class Random {
   public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t operator()() {
      std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      return z ^ (z >> 31);
    }

   private:
    std::uint64_t state_;
  };
  // One file's blocks in the arrays below: [first, first + count).
  struct FileRange {
    std::uint32_t id = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t begin = 0;  // the HTTP begin block, an index in the file
  };
  static constexpr std::uint32_t kNoBlock = 0xffffffffu;
  static constexpr std::uint32_t kNoBits = 0xffffffffu;
  // What the scheduler knows of one source: a peer link once it announced
  // a block (its bitset), an HTTP run while it holds blocks, any source
  // that was called silent or delivered. Kept sorted by id.
  struct Source {
    SourceId id = 0;
    std::uint32_t bits = kNoBits;  // a peer's row in peer_bits_
    std::uint32_t held = 0;        // blocks it holds
    bool silent = false;
    bool delivered = false;
    // A CDN run that a peer's announcement may cut, in file cut_file; how
    // far its request has come (nothing before the first block's bytes).
    bool cuttable = false;
    bool reached_any = false;
    std::uint32_t cut_file = 0;
    std::uint32_t reached = 0;
  };
  // One holder of one block, in the order taken.
  struct Holding {
    SourceId owner = 0;
    std::uint32_t block = 0;  // position in the arrays
    HttpBlockRef ref;
  };

  // The mutators' check: the full walk while it is cheap, spread out over
  // the calls once the task and the swarm are large.
  void CheckInvariantOnMutation() const;

  void LoadFilesLocked();
  // The block's position in the arrays; kNoBlock for an unknown one.
  std::uint32_t BlockOf(std::uint32_t file_id, std::uint32_t index);
  const FileRange& FileOf(std::uint32_t block) const;
  // Seen Verified or Written (it stays so; the store is asked until then).
  bool DoneLocked(std::uint32_t block);
  bool FreeLocked(std::uint32_t block);
  bool AnyFreeLocked();
  Source* FindSource(SourceId id);
  const Source* FindSource(SourceId id) const;
  Source& SourceFor(SourceId id);
  // Drops the record of a source that is nothing of the above any more.
  void DropIfIdleLocked(SourceId id);
  bool IsPeerLocked(SourceId id) const;
  std::uint64_t* PeerBits(const Source& s) { return peer_bits_.data() + std::size_t{s.bits} * words_; }
  const std::uint64_t* PeerBits(const Source& s) const {
    return peer_bits_.data() + std::size_t{s.bits} * words_;
  }
  void AddLive(std::uint32_t block);
  void RemoveLive(std::uint32_t block);
  // The source holds the block from now on; false when it cannot (complete,
  // held already, or no room for another copy).
  bool TakeLocked(SourceId source, std::uint32_t file_id, std::uint32_t index, HttpBlockRef& out);
  void ReleaseLocked(SourceId source, std::uint32_t block);
  void ReleaseAllLocked(SourceId source);
  void ForgetBitLocked(SourceId peer, std::uint32_t block);
  // A live peer announced the block: a CDN run that holds it and has not
  // reached it gives back it and the rest of the run.
  void CutRunAtLocked(std::uint32_t block);
  bool HoldsLocked(std::uint32_t block, SourceId source) const;
  bool SilentLocked(SourceId peer) const;
  // Moves the peer's announcements in or out of the live counts.
  void SetSilentLocked(SourceId peer, bool silent);
  // At least count blocks of all files are complete.
  bool DoneAtLeastLocked(std::size_t count);
  bool UndoneMoreThanLocked(std::size_t count);
  // This player's CDN runs that hold a block no live peer has.
  std::size_t CdnRunsGoingLocked() const;
  std::size_t RequestBudgetLocked() const;
  // Where a CDN run starts while live peers are around, the files walked
  // from `first_file` on; kNoBlock when no Free block lacks them.
  std::uint32_t DrawRunStartLocked(std::size_t first_file);
  // The peer's link is within its share of the request budget.
  bool PeerHasRoomLocked(const Source& peer) const;
  // The draw that spreads a link's asks when there are more peers than
  // the budget: true when this ask may take a block.
  bool DrawAllowsLocked();
  // Every holder of the block is a peer link.
  bool HeldByPeersOnlyLocked(std::uint32_t block) const;
  // Calls visit(file id, index, level) for each block of the priority
  // segments of at least min_level, in their order, until visit says stop
  // (returns false).
  template <class Visit>
  void WalkPriority(std::uint32_t min_level, Visit visit);
  Run HttpPriorityRun(SourceId run, std::uint32_t min_level, std::size_t max);
  Run HttpNormalRun(SourceId run, std::size_t max);
  Run HttpEndGameRun(SourceId run, std::size_t max);
  // The block the peer's link would copy in the end game; kNoBlock for
  // none.
  std::uint32_t PeerEndGameLocked(SourceId peer);
  // Files are walked in id order from a random one: its place in files_.
  std::size_t FirstFileLocked();
  friend struct platform::invariant::Access;

  IHttpBlockSource& store_;
  const std::uint32_t seed_;
  mutable std::mutex mutex_;
  Random random_;
  SourceId next_source_ = 1;
  bool loaded_ = false;
  // A task of one file (the usual case): its id, so that a block's place
  // needs no look into files_.
  bool one_file_ = false;
  std::uint32_t one_file_id_ = 0;
  std::vector<FileRange> files_;  // ascending id
  std::uint32_t blocks_ = 0;      // of all files
  std::size_t words_ = 0;         // 64-bit words of a bitset over them
  // Per block: connected peers that have it, of those the ones that are
  // not silent, and its holders now.
  std::vector<std::uint32_t> have_, live_;
  std::vector<std::uint8_t> holders_;
  // Bitsets over the blocks: Free (no holder, not seen done), seen done,
  // live above zero, and the first block of each file.
  std::vector<std::uint64_t> free_, done_, live_any_, file_first_;
  std::uint32_t live_blocks_ = 0;  // blocks some live peer has
  std::vector<Source> sources_;
  // One row of words_ per peer; rows of forgotten peers are reused.
  std::vector<std::uint64_t> peer_bits_;
  std::vector<std::uint32_t> free_rows_;
  std::size_t peers_ = 0;
  std::size_t peer_links_ = 0;  // as told; 0: never told
  std::vector<Holding> holdings_;
  // Kept with the holdings: blocks peer links hold, and HTTP runs that
  // hold any.
  std::size_t held_by_peers_ = 0;
  std::size_t http_runs_holding_ = 0;
  mutable std::uint32_t checks_since_walk_ = 0;
};

}  // namespace zelt
