// The swarms in a Redis server, shared by every kestra-tracker pointed at it
// (--store redis://HOST:PORT[/DB]). The operations run in a server-side
// script (loaded on connect, loaded again when the server forgot it), up to
// kOpsPerScript operations per call, and the calls of one turn go out
// pipelined: all sent, then all answers read, in order; so a turn costs one
// round trip, and the script's own cost is shared by its operations. The
// scripts use the server's clock, so that every tracker on one server
// agrees on who is silent.
//
// Keys, under "kestra:tracker:": "m:UID" a member's record (see
// stored_member.h); "g:DIGEST:c" and "g:DIGEST:o" the groups of a swarm's
// complete and other members, each one string of 16-byte peer entries (all
// that a peer list tells, so that a pick reads nothing else) at positions 0
// to GROUP:n - 1 with no gap, and GROUP:at the position of each uid; a pick
// reads a few windows of it at random places; "mk:UID" a member's mark, its
// token, swarm and whether it is complete (see stored_member.h), which every
// datagram of the member renews for kMarkHorizonMs, so that how long it has
// been silent is the horizon less the mark's time to live (the server's
// clock again);
// "seen" the uids by the time they were last known to be seen, in
// milliseconds, which the forgetting script moves on for members whose mark
// is younger; "a:IP" how many members speak from an address; "uid" the
// counter that hands out uids (it wraps and skips uids in use, and starts
// at a place taken from the clock when it was lost).
//
// A heartbeat, a percentage or a peer request of a member this tracker
// knows costs Redis a few plain commands (see Plan); the script is for the
// rest.
//
// When the server is away nothing blocks for long: connecting and each
// answer wait kStore*TimeoutMs at most, a new connection is tried at most
// once per kStoreReconnectIntervalMs, and meanwhile every operation answers
// kUnavailable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tracker/swarm_store.h"

struct redisContext;

namespace kestra::tracker {

struct RedisEndpoint {
  std::string host;
  std::uint16_t port = 6379;
  int db = 0;
};

// "redis://HOST:PORT[/DB]"; nullopt with `why` set otherwise. A URL that
// carries a user or a password is refused: a command line is seen by every
// user of the host, so the password comes from elsewhere.
std::optional<RedisEndpoint> ParseRedisUrl(std::string_view url, std::string& why);

// What this tracker last learnt of each member it answered, by uid: a slot
// per uid modulo the table's size (uids are handed out in sequence, so they
// seldom share one), found only with the token it was stored with. A hint,
// never the truth: a heartbeat or a peer request from the address it names
// is checked against the member's mark in the store (see RedisSwarmStore),
// and anything else goes to the script, which reads the record itself.
struct MemberHint {
  std::int32_t uid = 0;  // 0: empty (uids start at 1)
  std::uint32_t token = 0;
  zelt::tracker_msg::Digest swarm{};
  platform::net::Address seen{0, 0};
  bool complete = false;
};
class MemberHints {
 public:
  // At least `members` slots (a power of two), at most kMaxSwarmCacheSlots.
  explicit MemberHints(std::size_t members);
  void Put(const Member& member);
  void Forget(std::int32_t uid);
  std::optional<MemberHint> Find(std::int32_t uid, std::uint32_t token) const;

 private:
  std::size_t SlotOf(std::int32_t uid) const { return static_cast<std::uint32_t>(uid) & (slots_.size() - 1); }
  std::vector<MemberHint> slots_;
};

// The sizes of each swarm's two groups (complete, others) as last read,
// by swarm: a slot per swarm, a newcomer taking the place of the one it
// meets. A hint for drawing positions; a size grown or shrunk since only
// makes a pick read a few empty positions or miss the newest members once.
class GroupSizes {
 public:
  explicit GroupSizes(std::size_t slots);
  void Put(const zelt::tracker_msg::Digest& swarm, std::size_t group, std::uint64_t size);
  std::optional<std::array<std::uint64_t, 2>> Find(const zelt::tracker_msg::Digest& swarm) const;

 private:
  struct Slot {
    bool used = false;
    zelt::tracker_msg::Digest swarm{};
    std::array<std::uint64_t, 2> sizes{};
  };
  std::size_t SlotOf(const zelt::tracker_msg::Digest& swarm) const;
  std::vector<Slot> slots_;
};

// The store's own random numbers for drawing where a pick reads, apart from
// the tracker's (which draws the tokens).
class PositionDraw {
 public:
  explicit PositionDraw(std::uint64_t seed) : state_(seed) {}
  std::uint32_t Next();
  Random AsRandom() {
    return [this] { return Next(); };
  }

 private:
  std::uint64_t state_;
};

using zelt::peer_pick::Window;
using GroupWindows = std::array<std::vector<Window>, 2>;  // complete, others

class RedisSwarmStore : public ISwarmStore {
 public:
  RedisSwarmStore(RedisEndpoint endpoint, std::optional<std::string> password, std::size_t max_members = kMaxMembers);
  ~RedisSwarmStore() override;
  RedisSwarmStore(const RedisSwarmStore&) = delete;
  RedisSwarmStore& operator=(const RedisSwarmStore&) = delete;

  void Run(std::span<StoreOp> ops, std::uint64_t now_ms, const Random& random) override;
  std::optional<std::size_t> ForgetSilent(std::uint64_t now_ms, std::uint64_t idle_ms,
                                          std::size_t at_most) override;
  std::string Problem() const override { return problem_; }
  // The members as of the last ForgetSilent (one ZCARD in its round trip);
  // swarms are not counted in Redis.
  std::optional<Counts> CountAll() const override {
    if (!members_) return std::nullopt;
    return Counts{*members_, std::nullopt};
  }

 private:
  enum Script { kBatchScript, kForgetScript, kScriptCount };
  // Connected, or connects when the last attempt is long enough ago.
  bool Ensure(std::uint64_t now_ms);
  bool Connect();
  bool LoadScripts();
  // Drops the connection; the next attempt waits.
  void Fail(const std::string& why);
  // The commands of a round trip are written into one buffer in Redis's
  // protocol, then sent at once.
  void Append(Script script, const std::vector<std::string>& args, std::string& out) const;
  void Send(const std::string& commands);
  // The member's mark renewed, by a plain command (see Plan).
  void AppendMark(const MemberHint& hint, std::string& out) const;
  // The two groups of a swarm, complete members first, as plain commands
  // in the pipeline: both groups' sizes (one MGET), and with the sizes last seen, their
  // entries at positions drawn within them.
  void AppendGroups(const zelt::tracker_msg::Digest& swarm, const GroupWindows* windows, std::string& out) const;
  // How a pass sends each operation. A heartbeat, a percentage that leaves
  // the member in its group, or a peer request, from a member this tracker
  // has answered before and from the address it knows, needs no script: its
  // mark is renewed by one plain command that also tells whether the member
  // is still the one remembered (the record keeps the percentage of its last
  // change of group: only the group is ever read of it), and a peer
  // request reads the swarm's groups beside it by plain commands, at windows
  // drawn within the sizes the groups had last time (kPlainPick; while the
  // sizes are not known, the script checks and draws, and the sizes are
  // read beside it: kScriptAndSizes). Everything else goes to the script.
  enum class Plan { kScript, kScriptAndSizes, kPlainTouch, kPlainPick };
  struct OpPlan {
    Plan plan = Plan::kScript;
    MemberHint hint;        // unless kScript
    GroupWindows windows;   // kPlainPick

    bool scripted() const { return plan == Plan::kScript || plan == Plan::kScriptAndSizes; }
    // The answers of its plain commands, in the order sent: its mark, then
    // the groups' sizes, then each group's windows when drawn.
    std::size_t plain_replies() const;
  };
  std::vector<OpPlan> PlanPass(std::span<const StoreOp> ops);
  // A pass goes out in chunks of kOpsPerScript operations, pipelined: for
  // each chunk its script call (when any of its operations needs one), then
  // its plain commands; all sent, then the answers read in order.
  struct Chunk {
    std::size_t begin, end;
    std::size_t in_script = 0;  // its operations in its script call; none: no call
  };
  std::string WritePass(std::span<const StoreOp> ops, const std::vector<OpPlan>& planned,
                        std::vector<Chunk>& chunks);
  // Reads a chunk's answers and takes them into its operations; the ones
  // sent plain whose mark proved another member's, or none, are left in
  // `misled`.
  enum class ChunkRead { kTaken, kNoScript, kLost };
  ChunkRead TakeChunk(const Chunk& chunk, std::span<StoreOp> ops, const std::vector<OpPlan>& planned,
                      std::vector<std::size_t>& misled);
  // One pass over the operations (see TakeChunk for `misled`).
  void RunPass(std::span<StoreOp> ops, std::vector<std::size_t>& misled);

  RedisEndpoint endpoint_;
  std::optional<std::string> password_;
  std::size_t max_members_;
  redisContext* context_ = nullptr;
  std::array<std::string, kScriptCount> shas_;
  bool tried_ = false;
  std::uint64_t now_ms_ = 0;
  std::uint64_t next_attempt_ms_ = 0;
  std::string problem_;
  MemberHints hints_;
  GroupSizes sizes_{kSwarmSizeSlots};
  PositionDraw draw_;
  Random draw_random_ = draw_.AsRandom();
  std::optional<std::size_t> members_;
};

}  // namespace kestra::tracker
