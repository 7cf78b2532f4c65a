/*
 * Keeps the tracker's members and swarm groups in a Redis server through hiredis, behind a
 * connection that any failure drops and Ensure reopens no sooner than the reconnect interval. Run
 * plans each batch: a touch, pick or percentage whose member is in the local hints goes plain, as
 * a renewed mark read (GETEX) plus group size and window reads, and everything else goes to the
 * Lua batch script by EVALSHA. A whole pass is written into one buffer and its replies are read
 * back in the same order. An operation whose mark no longer matches is sent again through the
 * script alone. ForgetSilent runs the second script and reads the member count in the same round
 * trip; both scripts are loaded on connect and again on NOSCRIPT.
 */
#include "tools/tracker/redis_store.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "platform/pipe_process.h"
#include "tools/tracker/decimal.h"
#include "tools/tracker/stored_member.h"

namespace kestra::tracker {

namespace {

// What every script starts with: the key names, the record's layout (see
// stored_member.h), the server's clock read once, and the common steps.
constexpr const char* kPrelude = R"lua(
local P = 'kestra:tracker:'
local FMT = '<i4I4c16I4I2I4I2BB'
local NOW
do
  local t = redis.call('TIME')
  NOW = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function mkey(uid) return P .. 'm:' .. uid end
local function markkey(uid) return P .. 'mk:' .. uid end
-- The member's mark: its token and swarm and whether it is complete,
-- renewed by each of its datagrams (a tracker that knows the member renews
-- it by a plain GETEX, see the store).
local function mark(uid, rec)
  local complete = string.byte(rec, 37) >= 100 and 1 or 0
  redis.call('SET', markkey(uid), string.sub(rec, 5, 24) .. string.char(complete), 'PX', HORIZON)
end
local function group(swarm, percent)
  if percent >= 100 then return P .. 'g:' .. swarm .. ':c' end
  return P .. 'g:' .. swarm .. ':o'
end
-- A group is one string of 16-byte entries: positions 0 to GROUP:n - 1
-- with no gap, each a member; GROUP:at the position of each uid. A pick
-- reads a few windows of it, whatever the group's size; a place left
-- past the end is zeroes (no member has uid 0).
local ZERO = string.rep('\0', 16)
local function gadd(key, entry, uid)
  local n = redis.call('INCR', key .. ':n') - 1
  redis.call('SETRANGE', key, n * 16, entry)
  redis.call('HSET', key .. ':at', uid, n)
end
-- The last entry fills the place of the one that leaves.
local function gdel(key, uid)
  local at = redis.call('HGET', key .. ':at', uid)
  if not at then return end
  at = tonumber(at)
  local last = redis.call('DECR', key .. ':n')
  redis.call('HDEL', key .. ':at', uid)
  if last <= 0 then
    redis.call('DEL', key, key .. ':n')
    return
  end
  if at ~= last then
    local e = redis.call('GETRANGE', key, last * 16, last * 16 + 15)
    redis.call('SETRANGE', key, at * 16, e)
    redis.call('HSET', key .. ':at', struct.unpack('<i4', e), at)
  end
  redis.call('SETRANGE', key, last * 16, ZERO)
end
-- The entries of a group in WINDOWS windows of WIDTH entries each (the
-- tracker's pick, set before this text), one at a place drawn in each of as
-- many equal parts of the group (so that they never overlap), with the
-- caller's random number `seed` (32 bits); all of them when the group has
-- no more than that.
local function draw(key, seed)
  local n = tonumber(redis.call('GET', key .. ':n')) or 0
  local bytes = {}
  if n <= 0 then return {} end
  if n <= WINDOWS * WIDTH then
    bytes[1] = redis.call('GETRANGE', key, 0, n * 16 - 1)
  else
    local x = seed
    for k = 0, WINDOWS - 1 do
      x = (x * 69069 + 1) % 4294967296
      local part = math.floor(k * n / WINDOWS)
      local places = math.floor((k + 1) * n / WINDOWS) - part - WIDTH + 1
      local first = part + math.floor(x / 4294967296 * places)
      bytes[#bytes + 1] = redis.call('GETRANGE', key, first * 16, (first + WIDTH) * 16 - 1)
    end
  end
  local entries = {}
  for _, b in ipairs(bytes) do
    for i = 1, #b - 15, 16 do entries[#entries + 1] = string.sub(b, i, i + 15) end
  end
  return entries
end
-- A member's record and its fields; nil for anything that is not one.
local function read(uid)
  local rec = redis.pcall('GET', mkey(uid))
  if type(rec) ~= 'string' or #rec ~= 38 then return nil end
  local f = {struct.unpack(FMT, rec)}
  if f[1] ~= tonumber(uid) then return nil end
  return rec, f
end
-- What a swarm's sets hold of a member: what a peer list tells of it, so
-- that a pick reads nothing else.
local function peer(f) return struct.pack('<i4I4I2I4I2', f[1], f[4], f[5], f[6], f[7]) end
local function forget(uid, f)
  redis.call('ZREM', P .. 'seen', uid)
  redis.call('DEL', mkey(uid), markkey(uid))
  if f then
    gdel(group(f[3], f[8]), f[1])
    local akey = P .. 'a:' .. f[4]
    if redis.call('DECR', akey) <= 0 then redis.call('DEL', akey) end
  end
end
local function answer(code) return string.char(code, 0, 0) end
-- The sender's record, then peers of `width` bytes each (none: width 0).
local function ok(rec, peers, width)
  if #peers == 0 then width = 0 end
  return string.char(0, #peers, width) .. rec .. table.concat(peers)
end
-- The sender (A 1-4: uid, token, ip, port), checked and seen now.
local function check(A)
  local rec, f = read(A[1])
  if not rec then return nil, nil, 2 end
  if f[2] ~= tonumber(A[2]) or f[4] ~= tonumber(A[3]) or f[5] ~= tonumber(A[4]) then
    return nil, nil, 1
  end
  mark(A[1], rec)
  return rec, f
end
)lua";

// One function per operation, each given its arguments A (see AppendArgs) and
// answering as stored_member.h reads it; then the batch: for each operation
// ARGV holds its letter, its argument count and its arguments, and the
// answers come back as an array in the same order.
constexpr const char* kBatch = R"lua(
local OPS = {}
-- A 5-11: new token, swarm, tcp ip, tcp port, members per address,
-- members in all, uid attempts.
OPS.L = function(A)
  local _, old = read(A[1])
  if old and old[2] == tonumber(A[2]) and old[4] == tonumber(A[3]) then forget(A[1], old) end
  local akey = P .. 'a:' .. A[3]
  if (tonumber(redis.pcall('GET', akey)) or 0) >= tonumber(A[9]) then return answer(3) end
  if redis.call('ZCARD', P .. 'seen') >= tonumber(A[10]) then return answer(3) end
  -- A counter lost with the data starts elsewhere, so that the uids of the
  -- members the store lost (whose cores still use them) are not handed out
  -- again soon: they are then unknown, and their cores are told to log in.
  if redis.call('EXISTS', P .. 'uid') == 0 then
    redis.call('SET', P .. 'uid', (math.floor(NOW / 1000) % 1000000) * 2000)
  end
  local uid
  for i = 1, tonumber(A[11]) do
    local n = redis.call('INCR', P .. 'uid')
    if n > 2147483647 then
      redis.call('SET', P .. 'uid', 1)
      n = 1
    end
    if redis.call('EXISTS', mkey(n)) == 0 then
      uid = n
      break
    end
  end
  if not uid then return answer(3) end
  local rec = struct.pack(FMT, uid, tonumber(A[5]), A[6], tonumber(A[3]), tonumber(A[4]),
                          tonumber(A[7]), tonumber(A[8]), 0, 0)
  local u = tostring(uid)
  redis.call('SET', mkey(u), rec)
  gadd(group(A[6], 0), peer({struct.unpack(FMT, rec)}), uid)
  redis.call('INCR', akey)
  redis.call('ZADD', P .. 'seen', NOW, u)
  mark(u, rec)
  return ok(rec, {}, 0)
end
OPS.T = function(A)
  local rec, f, code = check(A)
  if not rec then return answer(code) end
  return ok(rec, {}, 0)
end
-- A 5: the percentage.
OPS.P = function(A)
  local rec, f, code = check(A)
  if not rec then return answer(code) end
  local p = tonumber(A[5])
  if (f[8] >= 100) ~= (p >= 100) then
    gdel(group(f[3], f[8]), f[1])
    gadd(group(f[3], p), peer(f), f[1])
  end
  rec = string.sub(rec, 1, 36) .. string.char(p) .. string.sub(rec, 38)
  redis.call('SET', mkey(A[1]), rec)
  mark(A[1], rec)
  return ok(rec, {}, 0)
end
-- A 5-6: how many peers at most, a random number. Complete members
-- first, each group read in windows at random places; never the sender,
-- never one twice.
OPS.K = function(A)
  local rec, f, code = check(A)
  if not rec then return answer(code) end
  local max = tonumber(A[5])
  local mine = peer(f)
  local peers, taken = {}, {}
  for _, g in ipairs({100, 0}) do
    if #peers >= max then break end
    local seed = tonumber(A[6]) + g
    local entries = draw(group(f[3], g), seed)
    -- From a place drawn on, as the memory store's pick does.
    local start = seed % math.max(#entries, 1)
    for i = 0, #entries - 1 do
      if #peers >= max then break end
      local p = entries[(start + i) % #entries + 1]
      if p ~= mine and p ~= ZERO and not taken[p] then
        taken[p] = true
        peers[#peers + 1] = p
      end
    end
  end
  return ok(rec, peers, 16)
end
-- A 5: the target's uid, a member of the sender's swarm.
OPS.H = function(A)
  local rec, f, code = check(A)
  if not rec then return answer(code) end
  if A[5] == A[1] then return answer(4) end
  local t, tf = read(A[5])
  if not t or tf[3] ~= f[3] then return answer(4) end
  return ok(rec, {t}, 38)
end
OPS.R = function(A)
  local rec, f, code = check(A)
  if not rec then return answer(code) end
  if f[9] ~= 0 then return answer(4) end
  rec = string.sub(rec, 1, 37) .. string.char(1)
  redis.call('SET', mkey(A[1]), rec)
  return ok(rec, {}, 0)
end
OPS.O = function(A)
  local rec, f, code = check(A)
  if not rec then return answer(code) end
  forget(A[1], f)
  return ok(rec, {}, 0)
end

local out = {}
local i = 1
while i <= #ARGV do
  local op = OPS[ARGV[i]]
  local n = tonumber(ARGV[i + 1]) or 0
  local A = {}
  for j = 1, n do A[j] = ARGV[i + 1 + j] end
  -- An operation this script does not know answers what no reader takes.
  out[#out + 1] = op and op(A) or string.char(255, 0, 0)
  i = i + 2 + n
end
return out
)lua";

// ARGV 1-2: idle milliseconds, how many at most. A member is silent for
// the mark's horizon less its time to live; one seen since its place in
// "seen" was set moves on to when it was seen, the others are forgotten.
constexpr const char* kForget = R"lua(
local idle = tonumber(ARGV[1])
local uids = redis.call('ZRANGEBYSCORE', P .. 'seen', '-inf', '(' .. (NOW - idle), 'LIMIT', 0, tonumber(ARGV[2]))
local gone = 0
for _, u in ipairs(uids) do
  local left = redis.call('PTTL', markkey(u))
  if left > 0 and HORIZON - left <= idle then
    redis.call('ZADD', P .. 'seen', NOW - (HORIZON - left), u)
  else
    local _, f = read(u)
    forget(u, f)
    gone = gone + 1
  end
end
return gone
)lua";

// One command in Redis's protocol (RESP), its words as they are.
void WriteCommand(std::span<const std::string_view> words, std::string& out) {
  // RESP array header "*count\r\n", then each word as a bulk string "$length\r\nbytes\r\n". The
  // lengths are byte counts, so a word may hold any bytes, such as the raw swarm digest in a key.
  // Example: {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
  out += '*';
  out += std::to_string(words.size());
  out += "\r\n";
  for (std::string_view w : words) {
    out += '$';
    out += std::to_string(w.size());
    out += "\r\n";
    out += w;
    out += "\r\n";
  }
}

// Splits milliseconds into seconds and microseconds for hiredis's timeouts; 2500 gives {2,
// 500000}.
timeval Millis(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

// Lets a Reply free its hiredis reply object on every return path.
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

}  // namespace

std::optional<RedisEndpoint> ParseRedisUrl(std::string_view url, std::string& why) {
  constexpr std::string_view kScheme = "redis://";
  why = "the store must be redis://HOST:PORT[/DB], not " + std::string(url);
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  // An '@' anywhere after the scheme is refused, since it would put credentials on the command
  // line.
  if (rest.find('@') != std::string_view::npos) {
    why = "a store URL with a user or password is refused (anyone on the host can read a command line): "
          "give the password in the environment or the credentials file";
    return std::nullopt;
  }
  RedisEndpoint e;
  // The database part is cut off first, so the colon search below sees only HOST:PORT. Without a
  // slash, e.db keeps its default.
  const auto slash = rest.find('/');
  if (slash != std::string_view::npos) {
    auto db = ParseDecimal(rest.substr(slash + 1), 0, 9999);
    if (!db) return std::nullopt;
    e.db = static_cast<int>(*db);
    rest = rest.substr(0, slash);
  }
  // rfind takes the last colon, so the port is whatever follows it. A colon at position 0 means an
  // empty host, and port 0 is outside the accepted range.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto port = ParseDecimal(rest.substr(colon + 1), 1, 65535);
  if (!port) return std::nullopt;
  e.port = static_cast<std::uint16_t>(*port);
  const std::string_view host = rest.substr(0, colon);
  // The host must be at most 253 characters of letters, digits, dots and hyphens; an IPv6 literal
  // or any other character is refused.
  if (host.size() > 253) return std::nullopt;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return std::nullopt;
  e.host = std::string(host);
  why.clear();
  return e;
}

// hints_ is sized from max_members, and draw_ is seeded with 64 bits taken from two random_device
// draws.
RedisSwarmStore::RedisSwarmStore(RedisEndpoint endpoint, std::optional<std::string> password,
                                 std::size_t max_members)
    : endpoint_(std::move(endpoint)), password_(std::move(password)), max_members_(max_members), hints_(max_members),
      draw_((std::uint64_t{std::random_device{}()} << 32) | std::random_device{}()) {
  // A server that went away makes the next write fail, not end the tracker.
  platform::pipe::IgnoreBrokenPipeSignal();
}

RedisSwarmStore::~RedisSwarmStore() {
  if (context_) redisFree(context_);
}

// Records the reason and drops the connection. The next attempt is timed from now_ms_, the time
// last given to Ensure, so Ensure must have been called before anything can fail.
void RedisSwarmStore::Fail(const std::string& why) {
  problem_ = why;
  if (context_) redisFree(context_);
  context_ = nullptr;
  next_attempt_ms_ = now_ms_ + kStoreReconnectIntervalMs;
}

// A live context is trusted without a check; a broken link shows up on the next command and goes
// through Fail. The first attempt is never delayed because tried_ starts false; after a failure,
// nothing is tried until next_attempt_ms_.
bool RedisSwarmStore::Ensure(std::uint64_t now_ms) {
  now_ms_ = now_ms;
  if (context_) return true;
  if (tried_ && now_ms < next_attempt_ms_) return false;
  tried_ = true;
  return Connect();
}

// Connects with the connect timeout, then sets the command timeout, sends AUTH if there is a
// password, SELECT if the db is not 0, and loads the scripts. A failing step goes through Fail,
// which frees context_, and problem_ is cleared only when every step has passed.
bool RedisSwarmStore::Connect() {
  const std::string where = endpoint_.host + ":" + std::to_string(endpoint_.port);
  context_ = redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, Millis(kStoreConnectTimeoutMs));
  // redisConnectWithTimeout can return null, so errstr is read only when there is a context.
  if (!context_ || context_->err) {
    Fail("cannot connect to " + where + ": " + (context_ ? context_->errstr : "out of memory"));
    return false;
  }
  redisSetTimeout(context_, Millis(kStoreCommandTimeoutMs));
  // One command at a time, its answer checked.
  const auto command = [&](const std::vector<std::string>& words, const char* what) -> bool {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& w : words) {
      argv.push_back(w.data());
      lengths.push_back(w.size());
    }
    Reply r(static_cast<redisReply*>(
        redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data())));
    if (!r) {
      Fail(std::string(what) + " at " + where + ": " + context_->errstr);
      return false;
    }
    if (r->type == REDIS_REPLY_ERROR) {
      Fail(std::string(what) + " at " + where + " refused: " + std::string(r->str, r->len));
      return false;
    }
    return true;
  };
  if (password_ && !command({"AUTH", *password_}, "login")) return false;
  if (endpoint_.db != 0 && !command({"SELECT", std::to_string(endpoint_.db)}, "choosing the database")) return false;
  if (!LoadScripts()) return false;
  problem_.clear();
  return true;
}

bool RedisSwarmStore::LoadScripts() {
  // shas_ is indexed by the Script value given to Append, so this order follows those values: the
  // batch script first, then the forget script.
  static const char* const kBodies[kScriptCount] = {kBatch, kForget};
  for (int i = 0; i < kScriptCount; ++i) {
    // The windows a pick reads, as the memory store's pick reads them.
    const std::string text = "local WINDOWS, WIDTH, HORIZON = " + std::to_string(zelt::peer_pick::kPickWindows) +
                             ", " + std::to_string(zelt::peer_pick::kPickWindowWidth) + ", " +
                             std::to_string(kMarkHorizonMs) + "\n" + kPrelude + kBodies[i];
    // %b passes the text with its length. SCRIPT LOAD answers the script's digest; a string of 1
    // to 64 bytes is taken as one, and anything else fails the connection.
    Reply r(static_cast<redisReply*>(redisCommand(context_, "SCRIPT LOAD %b", text.data(), text.size())));
    if (!r) {
      Fail(std::string("loading the scripts: ") + context_->errstr);
      return false;
    }
    if (r->type != REDIS_REPLY_STRING || r->len == 0 || r->len > 64) {
      Fail("loading the scripts refused: " +
           (r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : std::string("unexpected answer")));
      return false;
    }
    shas_[i].assign(r->str, r->len);
  }
  return true;
}

// "EVALSHA sha 0 args...": no KEYS are passed, so the scripts get everything through ARGV and name
// their keys themselves.
void RedisSwarmStore::Append(Script script, const std::vector<std::string>& args, std::string& out) const {
  std::vector<std::string_view> words = {"EVALSHA", shas_[script], "0"};
  words.insert(words.end(), args.begin(), args.end());
  WriteCommand(words, out);
}

// Only adds the formatted buffer to hiredis's output; it goes out when the first reply is read, so
// every command of a pass is sent before any answer is awaited.
void RedisSwarmStore::Send(const std::string& commands) {
  redisAppendFormattedCommand(context_, commands.data(), commands.size());
}

namespace {

// The batch script's letter for an operation.
const char* LetterOf(StoreOp::Kind kind) {
  // These letters must match the OPS table in the batch script; a value outside the enum is sent
  // as a touch.
  switch (kind) {
    case StoreOp::Kind::kLogin: return "L";
    case StoreOp::Kind::kTouch: return "T";
    case StoreOp::Kind::kReportPercent: return "P";
    case StoreOp::Kind::kPickPeers: return "K";
    case StoreOp::Kind::kHolepunchTarget: return "H";
    case StoreOp::Kind::kMarkReported: return "R";
    case StoreOp::Kind::kLogout: return "O";
  }
  return "T";
}

// An operation's place in the batch: its letter, its argument count, its
// arguments (the sender's uid, token, ip and port, then its own).
void AppendArgs(const StoreOp& op, std::size_t max_members, std::uint32_t seed, std::vector<std::string>& out) {
  // The first four arguments are the A[1] to A[4] that check() reads in every operation. A login
  // adds seven more (A[5] to A[11]), with the swarm as raw digest bytes, because the script uses
  // them in key names.
  std::vector<std::string> a = {std::to_string(op.uid), std::to_string(op.token), std::to_string(op.from.ip),
                                std::to_string(op.from.port)};
  switch (op.kind) {
    case StoreOp::Kind::kLogin:
      a.push_back(std::to_string(op.new_token));
      a.emplace_back(reinterpret_cast<const char*>(op.swarm.data()), op.swarm.size());
      a.push_back(std::to_string(op.tcp_ip));
      a.push_back(std::to_string(op.tcp_port));
      a.push_back(std::to_string(op.per_address_limit));
      a.push_back(std::to_string(max_members));
      a.push_back(std::to_string(kUidAttempts));
      break;
    case StoreOp::Kind::kReportPercent:
      // Clamped so that the byte the script stores never exceeds 100; a report of 150 is sent as
      // 100.
      a.push_back(std::to_string(std::min<unsigned>(op.percent, 100)));
      break;
    case StoreOp::Kind::kPickPeers:
      a.push_back(std::to_string(zelt::tracker_msg::kNewPeersSlots));
      a.push_back(std::to_string(seed));
      break;
    case StoreOp::Kind::kHolepunchTarget:
      a.push_back(std::to_string(op.target));
      break;
    case StoreOp::Kind::kTouch:
    case StoreOp::Kind::kMarkReported:
    case StoreOp::Kind::kLogout:
      break;
  }
  // The script reads the count and then skips 2 + count entries, so the count must equal the
  // arguments pushed. A touch is "T", "4", uid, token, ip, port.
  out.push_back(LetterOf(op.kind));
  out.push_back(std::to_string(a.size()));
  for (auto& arg : a) out.push_back(std::move(arg));
}

// The length is checked before memcmp, which compares the error's first 8 bytes with "NOSCRIPT"
// (the server no longer holds the script, for example after a restart).
bool IsNoScript(const redisReply& r) {
  return r.type == REDIS_REPLY_ERROR && r.len >= 8 && std::memcmp(r.str, "NOSCRIPT", 8) == 0;
}

// One operation's answer, checked against what was asked.
void TakeAnswer(const redisReply& r, StoreOp& op, std::string& problem) {
  // Only a string reply that DecodeStoreAnswer accepts is taken. Anything else leaves the
  // operation as Run set it (unavailable, no peers) and records the problem.
  std::optional<StoreAnswer> answer;
  if (r.type == REDIS_REPLY_STRING) answer = DecodeStoreAnswer(std::string_view(r.str, r.len));
  if (!answer) {
    problem = "an answer that is not the script's";
    return;
  }
  op.result = answer->result;
  op.member = answer->member;
  op.peers = std::move(answer->peers);
  // The answer names the sender it was asked about, and a hole punch's
  // target is the one asked for, or it is not an answer to this operation.
  const bool ok = op.result == StoreResult::kOk;
  // A successful answer must name the sender, except at login, where the uid is new. A hole punch
  // must carry exactly its target, and only picks and hole punches may carry peers. Any other
  // answer turns the operation unavailable.
  if ((ok && op.kind != StoreOp::Kind::kLogin && op.member.uid != op.uid) ||
      (ok && op.kind == StoreOp::Kind::kHolepunchTarget && (op.peers.size() != 1 || op.peers[0].uid != op.target)) ||
      (ok && op.kind != StoreOp::Kind::kPickPeers && op.kind != StoreOp::Kind::kHolepunchTarget && !op.peers.empty())) {
    op.result = StoreResult::kUnavailable;
    op.peers.clear();
    problem = "an answer that is not the script's";
  }
  // The sets hold what a peer list tells; the swarm is the sender's.
  if (op.kind == StoreOp::Kind::kPickPeers)
    for (Member& peer : op.peers) peer.swarm = op.member.swarm;
}

// A group's size as read back (MGET of GROUP:n): none for an answer that is
// not a count; 0 for a group nobody is in (no key).
std::optional<std::uint64_t> GroupSizeOf(const redisReply& size) {
  // A missing count key reads as 0, because the script deletes it when a group empties. A value
  // that is not a decimal within kMaxGroupSize gives none, and its cached size is then left as it
  // was.
  if (size.type == REDIS_REPLY_NIL) return 0;
  if (size.type != REDIS_REPLY_STRING) return std::nullopt;
  return ParseDecimal(std::string_view(size.str, size.len), 0, kMaxGroupSize);
}

// The entries of a group's windows as peers of the sender, while the list
// has room, taken from a random place (`start`) on as the memory store's
// pick does: never the sender, never one twice, no empty place.
void TakeEntries(std::span<const Reply> windows, std::uint32_t start, StoreOp& op) {
  // Window replies that are not strings are skipped. The entries are walked from `start` modulo
  // their count until the peer slots are full: with 5 entries and start 7 the order is 2, 3, 4, 0,
  // 1. With no entries the loop never runs, so there is no modulo by zero.
  std::vector<std::string_view> entries;
  for (const Reply& w : windows) {
    if (w->type != REDIS_REPLY_STRING) continue;
    for (std::string_view e : SplitStoredPeers(std::string_view(w->str, w->len))) entries.push_back(e);
  }
  for (std::size_t i = 0; i < entries.size() && op.peers.size() < zelt::tracker_msg::kNewPeersSlots; ++i) {
    auto peer = DecodeStoredPeer(entries[(start + i) % entries.size()]);
    // An entry DecodeStoredPeer rejects, the sender itself, or a uid already taken is passed over;
    // the duplicate search is linear but bounded by the peer slots.
    if (!peer || peer->uid == op.member.uid) continue;
    if (std::any_of(op.peers.begin(), op.peers.end(), [&](const Member& m) { return m.uid == peer->uid; })) continue;
    peer->swarm = op.member.swarm;
    op.peers.push_back(*peer);
  }
}

}  // namespace

// The slot count is the smallest power of two at or above min(members, kMaxSwarmCacheSlots), at
// least 1. One hint fits per slot, so a uid that lands in a used slot replaces the hint there.
MemberHints::MemberHints(std::size_t members) {
  std::size_t n = 1;
  while (n < std::min(members, kMaxSwarmCacheSlots)) n <<= 1;
  slots_.resize(n);
}

void MemberHints::Put(const Member& m) {
  // A uid of 0 or below is never stored.
  if (m.uid > 0) slots_[SlotOf(m.uid)] = {m.uid, m.token, m.swarm, m.seen, m.complete()};
}

void MemberHints::Forget(std::int32_t uid) {
  // The slot is cleared only when it holds this uid, so forgetting one member never drops another
  // that shares the slot.
  MemberHint& s = slots_[SlotOf(uid)];
  if (s.uid == uid) s = {};
}

std::optional<MemberHint> MemberHints::Find(std::int32_t uid, std::uint32_t token) const {
  const MemberHint& s = slots_[SlotOf(uid)];
  // Both the uid and the token must match. A miss sends the operation to the script, which checks
  // the stored record.
  if (uid <= 0 || s.uid != uid || s.token != token) return std::nullopt;
  return s;
}

// Rounded up to a power of two, like MemberHints; 0 slots gives 1.
GroupSizes::GroupSizes(std::size_t slots) {
  std::size_t n = 1;
  while (n < slots) n <<= 1;
  slots_.resize(n);
}

std::size_t GroupSizes::SlotOf(const zelt::tracker_msg::Digest& swarm) const {
  // FNV-1a over the digest bytes. Masking with size - 1 is a valid modulo only because the size is
  // a power of two.
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (std::uint8_t b : swarm) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h) & (slots_.size() - 1);
}

void GroupSizes::Put(const zelt::tracker_msg::Digest& swarm, std::size_t group, std::uint64_t size) {
  Slot& s = slots_[SlotOf(swarm)];
  // A swarm that takes over a slot starts with both sizes at zero, and then this one group's size
  // is set.
  if (!s.used || s.swarm != swarm) s = {true, swarm, {}};
  s.sizes[group] = size;
}

std::optional<std::array<std::uint64_t, 2>> GroupSizes::Find(const zelt::tracker_msg::Digest& swarm) const {
  // Sizes are returned only for the swarm that owns the slot.
  const Slot& s = slots_[SlotOf(swarm)];
  if (!s.used || s.swarm != swarm) return std::nullopt;
  return s.sizes;
}

// One splitmix64 step; the upper 32 bits of the 64-bit output are returned.
std::uint32_t PositionDraw::Next() {
  // splitmix64
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
}

// The keys must be byte for byte what group() in the script builds: index 0 is the complete group
// (":c"), index 1 the open one (":o"). The MGET goes first, then the windows of group 0 and of
// group 1; TakeChunk reads the replies in that order. With 16-byte entries, a window at 3 of 4
// entries reads bytes 48 to 111.
void RedisSwarmStore::AppendGroups(const zelt::tracker_msg::Digest& swarm, const GroupWindows* windows,
                                   std::string& out) const {
  // The keys as the script's group() names them; both groups' sizes in one
  // command, then, when windows were drawn, each group's entries in them.
  std::array<std::string, 2> keys;
  for (std::size_t g = 0; g < 2; ++g) {
    keys[g] = "kestra:tracker:g:";
    keys[g].append(reinterpret_cast<const char*>(swarm.data()), swarm.size());
    keys[g] += g == 0 ? ":c" : ":o";
  }
  const std::string counts[] = {keys[0] + ":n", keys[1] + ":n"};
  const std::string_view mget[] = {"MGET", counts[0], counts[1]};
  WriteCommand(mget, out);
  if (!windows) return;
  for (std::size_t g = 0; g < 2; ++g)
    for (const Window& w : (*windows)[g]) {
      const std::string first = std::to_string(w.first * kStoredPeerBytes);
      const std::string last = std::to_string((w.first + w.entries) * kStoredPeerBytes - 1);
      const std::string_view range[] = {"GETRANGE", keys[g], first, last};
      WriteCommand(range, out);
    }
}

// The key must be the script's markkey(uid). PX sets the mark's time to live back to the full
// horizon, and the value itself is compared later by MarkHolds.
void RedisSwarmStore::AppendMark(const MemberHint& hint, std::string& out) const {
  // Read back and renewed in one command (GETEX, the value left as it is):
  // the member's own mark says that the store still holds it as remembered.
  static const std::string horizon = std::to_string(kMarkHorizonMs);
  const std::string key = "kestra:tracker:mk:" + std::to_string(hint.uid);
  const std::string_view getex[] = {"GETEX", key, "PX", horizon};
  WriteCommand(getex, out);
}

// Every operation starts unavailable with no peers, so one whose reply never comes (no connection,
// a lost reply, a refused batch) reports unavailable.
void RedisSwarmStore::Run(std::span<StoreOp> ops, std::uint64_t now_ms, const Random&) {
  for (StoreOp& op : ops) {
    op.result = StoreResult::kUnavailable;
    op.peers.clear();
  }
  if (ops.empty() || !Ensure(now_ms)) return;
  std::vector<std::size_t> misled;
  RunPass(ops, misled);
  // An operation sent plain whose member's mark was gone or another's (the
  // store lost it, forgot it, or gave its uid to another member since) is
  // asked once more, by the script alone, which reads the record: rare, and
  // never wrong.
  if (!misled.empty()) {
    // Their hints are forgotten first, so PlanPass gives every one of them to the script, and this
    // pass reads no marks that could mislead again.
    std::vector<StoreOp> again;
    for (std::size_t i : misled) {
      hints_.Forget(ops[i].uid);
      again.push_back(ops[i]);
      again.back().result = StoreResult::kUnavailable;
      again.back().peers.clear();
    }
    std::vector<std::size_t> still;
    RunPass(again, still);
    // The retried results go back to the operations' own places.
    for (std::size_t k = 0; k < misled.size(); ++k) ops[misled[k]] = std::move(again[k]);
  }
  // Each success refreshes the member's hint from what the store reported (the record for a
  // scripted operation, MemberOf for a plain one); a logout drops it.
  for (const StoreOp& op : ops) {
    if (op.result != StoreResult::kOk) continue;
    if (op.kind == StoreOp::Kind::kLogout) {
      hints_.Forget(op.member.uid);
    } else {
      hints_.Put(op.member);
    }
  }
}

// Only touches, picks and percentages can go plain; every other kind keeps its default plan.
std::vector<RedisSwarmStore::OpPlan> RedisSwarmStore::PlanPass(std::span<const StoreOp> ops) {
  std::vector<OpPlan> planned(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const StoreOp& op = ops[i];
    if (op.kind != StoreOp::Kind::kTouch && op.kind != StoreOp::Kind::kPickPeers &&
        op.kind != StoreOp::Kind::kReportPercent)
      continue;
    const auto hint = hints_.Find(op.uid, op.token);
    // From another address the script tells it is not the member's; a
    // member that changes group has its record and the groups rewritten.
    if (!hint || hint->seen != op.from) continue;
    // A percentage that crosses 100 moves the member between groups, which only the script does: a
    // hint marked incomplete with a report of 100 goes to the script.
    if (op.kind == StoreOp::Kind::kReportPercent && (op.percent >= 100) != hint->complete) continue;
    OpPlan& p = planned[i];
    p.hint = *hint;
    if (op.kind != StoreOp::Kind::kPickPeers) {
      p.plan = Plan::kPlainTouch;
      continue;
    }
    // Without cached sizes the script does the pick, and the group sizes are read alongside it, so
    // the swarm's next pick can go plain. With sizes, the windows are drawn here.
    const auto sizes = sizes_.Find(hint->swarm);
    p.plan = sizes ? Plan::kPlainPick : Plan::kScriptAndSizes;
    if (sizes)
      for (std::size_t g = 0; g < 2; ++g) p.windows[g] = zelt::peer_pick::DrawWindows((*sizes)[g], draw_random_);
  }
  return planned;
}

namespace {

// The member's mark as read back by AppendMark's command holds what the
// tracker remembers of it.
bool MarkHolds(const redisReply& r, const MemberHint& hint) {
  // A missing mark (nil), a mark of another length, another member's mark, or one whose
  // completeness has changed all fail, and the operation is sent again through the script.
  if (r.type != REDIS_REPLY_STRING || r.len != kStoredMarkBytes) return false;
  return std::string_view(r.str, r.len) == EncodeStoredMark(hint.token, hint.swarm, hint.complete);
}

// The sender of a plain operation as the store holds it; a percentage
// sent plain left it in its group.
Member MemberOf(const MemberHint& hint, const StoreOp& op) {
  // Built from the hint alone, because a plain pass reads no record. The percent is only 0 or 100,
  // unless this is a report, which takes the reported value capped at 100.
  Member m;
  m.uid = hint.uid;
  m.token = hint.token;
  m.swarm = hint.swarm;
  m.seen = hint.seen;
  m.percent = hint.complete ? 100 : 0;
  if (op.kind == StoreOp::Kind::kReportPercent) m.percent = std::min<std::uint8_t>(op.percent, 100);
  return m;
}

}  // namespace

// The replies a plan adds besides the script's one: the MGET, the GETEX, or for a plain pick the
// mark, the MGET and one per window. With two windows per group that is 2 + 2 + 2 = 6. This must
// match what WritePass writes, or TakeChunk reads its replies out of step.
std::size_t RedisSwarmStore::OpPlan::plain_replies() const {
  switch (plan) {
    case Plan::kScript: return 0;
    case Plan::kScriptAndSizes: return 1;
    case Plan::kPlainTouch: return 1;
    case Plan::kPlainPick: return 2 + windows[0].size() + windows[1].size();
  }
  return 0;
}

std::string RedisSwarmStore::WritePass(std::span<const StoreOp> ops, const std::vector<OpPlan>& planned,
                                       std::vector<Chunk>& chunks) {
  // In each chunk, one EVALSHA holds all of its scripted operations, and each gets its own seed
  // from draw_. Then come the plain commands, in operation order. in_script tells TakeChunk
  // whether to await a script reply and how many answers it must hold.
  std::string commands;
  for (Chunk& c : chunks) {
    std::vector<std::string> args;
    c.in_script = 0;
    for (std::size_t i = c.begin; i < c.end; ++i)
      if (planned[i].scripted()) {
        AppendArgs(ops[i], max_members_, draw_.Next(), args);
        ++c.in_script;
      }
    if (c.in_script > 0) Append(kBatchScript, args, commands);
    for (std::size_t i = c.begin; i < c.end; ++i) {
      const OpPlan& p = planned[i];
      if (p.plan == Plan::kPlainTouch || p.plan == Plan::kPlainPick) AppendMark(p.hint, commands);
      if (p.plan == Plan::kScriptAndSizes) AppendGroups(p.hint.swarm, nullptr, commands);
      if (p.plan == Plan::kPlainPick) AppendGroups(p.hint.swarm, &p.windows, commands);
    }
  }
  return commands;
}

RedisSwarmStore::ChunkRead RedisSwarmStore::TakeChunk(const Chunk& c, std::span<StoreOp> ops,
                                                      const std::vector<OpPlan>& planned,
                                                      std::vector<std::size_t>& misled) {
  const auto next_reply = [this]() -> Reply {
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK || !raw) return Reply(nullptr);
    return Reply(static_cast<redisReply*>(raw));
  };
  // The script reply is read first because it was written first in the chunk.
  Reply r = c.in_script > 0 ? next_reply() : nullptr;
  bool lost = c.in_script > 0 && !r;
  std::vector<Reply> plain;
  // Reading stops at the first missing reply; the replies after it cannot be matched to their
  // commands.
  for (std::size_t i = c.begin; i < c.end && !lost; ++i)
    for (std::size_t k = 0; k < planned[i].plain_replies() && !lost; ++k) {
      plain.push_back(next_reply());
      lost = !plain.back();
    }
  // Fail drops the connection, and RunPass returns on kLost, so the operations of this chunk and
  // of later ones stay unavailable.
  if (lost) {
    // The answers still missing are lost with the connection.
    Fail(std::string("no answer: ") + context_->errstr);
    return ChunkRead::kLost;
  }
  // The plain replies already read are dropped, and the whole chunk, plain parts included, is sent
  // again after the scripts are reloaded.
  if (r && IsNoScript(*r)) return ChunkRead::kNoScript;
  // A script reply that is not an array with one answer per scripted operation records the
  // problem, with error text capped at 200 characters. It leaves every operation of the chunk
  // unavailable, the plain ones too.
  if (r && (r->type != REDIS_REPLY_ARRAY || r->elements != c.in_script)) {
    problem_ = r->type == REDIS_REPLY_ERROR ? "refused: " + std::string(r->str, std::min<std::size_t>(r->len, 200))
                                            : std::string("an answer that is not the script's");
    return ChunkRead::kTaken;
  }
  // e is the index of this operation's first plain reply, and k its index among the script's
  // answers. Example: a plain touch takes plain[0]; a scripted operation takes r's element 0 and
  // no plain reply; a plain pick with one window per group then takes its mark at plain[1], sizes
  // at plain[2] and windows at plain[3] and plain[4].
  std::size_t e = 0, k = 0;
  for (std::size_t i = c.begin; i < c.end; e += planned[i].plain_replies(), ++i) {
    StoreOp& op = ops[i];
    const OpPlan& p = planned[i];
    // For kScriptAndSizes the MGET is its only plain reply; for a plain pick the mark comes first,
    // so the sizes follow it.
    const std::size_t sizes_at = p.plan == Plan::kScriptAndSizes ? e : e + 1;
    if (p.plan == Plan::kScriptAndSizes || p.plan == Plan::kPlainPick) {
      const redisReply& sizes = *plain[sizes_at];
      // Sizes are cached before the mark is checked, so even a misled pick refreshes them.
      if (sizes.type == REDIS_REPLY_ARRAY && sizes.elements == 2)
        for (std::size_t g = 0; g < 2; ++g)
          if (auto n = GroupSizeOf(*sizes.element[g])) sizes_.Put(p.hint.swarm, g, *n);
    }
    if (p.scripted()) {
      TakeAnswer(*r->element[k++], op, problem_);
      continue;
    }
    // A failed mark leaves the result unset here, and Run retries the operation through the
    // script.
    if (!MarkHolds(*plain[e], p.hint)) {
      misled.push_back(i);
      continue;
    }
    op.result = StoreResult::kOk;
    op.member = MemberOf(p.hint, op);
    // The complete group's windows are taken first, then the open group's, each from its own
    // random start, so complete members fill the list first, as in the script.
    if (p.plan == Plan::kPlainPick) {
      const auto first = plain.begin() + static_cast<std::ptrdiff_t>(sizes_at + 1);
      TakeEntries({first, p.windows[0].size()}, draw_.Next(), op);
      TakeEntries({first + static_cast<std::ptrdiff_t>(p.windows[0].size()), p.windows[1].size()}, draw_.Next(), op);
    }
  }
  return ChunkRead::kTaken;
}

// Each chunk of at most kOpsPerScript operations gets its own EVALSHA. The plans are made once, so
// a chunk sent again reads the same windows.
void RedisSwarmStore::RunPass(std::span<StoreOp> ops, std::vector<std::size_t>& misled) {
  const std::vector<OpPlan> planned = PlanPass(ops);
  std::vector<Chunk> chunks;
  for (std::size_t b = 0; b < ops.size(); b += kOpsPerScript) chunks.push_back({b, std::min(ops.size(), b + kOpsPerScript)});
  // A server that restarted has forgotten the scripts: they are loaded
  // again and the chunks that met NOSCRIPT are sent once more.
  for (int round = 0; round < 2 && !chunks.empty(); ++round) {
    Send(WritePass(ops, planned, chunks));
    std::vector<Chunk> again;
    for (const Chunk& c : chunks) {
      switch (TakeChunk(c, ops, planned, misled)) {
        case ChunkRead::kLost: return;
        case ChunkRead::kNoScript: again.push_back(c); break;
        case ChunkRead::kTaken: break;
      }
    }
    // If reloading fails, Fail has dropped the connection, and those chunks' operations stay
    // unavailable.
    if (!again.empty() && !LoadScripts()) return;
    chunks = std::move(again);
  }
}

// Answers how many members were forgotten, or none when the store cannot answer. members_ changes
// only when ZCARD gives a non-negative integer.
std::optional<std::size_t> RedisSwarmStore::ForgetSilent(std::uint64_t now_ms, std::uint64_t idle_ms,
                                                         std::size_t at_most) {
  if (!Ensure(now_ms)) return std::nullopt;
  // How many members the fleet holds rides in the same round trip, for the
  // operators' gauge.
  const auto read_members = [&]() -> bool {
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK || !raw) {
      Fail(std::string("no answer: ") + context_->errstr);
      return false;
    }
    Reply r(static_cast<redisReply*>(raw));
    if (r->type == REDIS_REPLY_INTEGER && r->integer >= 0) members_ = static_cast<std::size_t>(r->integer);
    return true;
  };
  for (int round = 0; round < 2; ++round) {
    std::string commands;
    Append(kForgetScript, {std::to_string(idle_ms), std::to_string(at_most)}, commands);
    const std::string_view zcard[] = {"ZCARD", "kestra:tracker:seen"};
    WriteCommand(zcard, commands);
    Send(commands);
    void* raw = nullptr;
    // The first reply belongs to the forget script, the second to ZCARD.
    if (redisGetReply(context_, &raw) != REDIS_OK || !raw) {
      Fail(std::string("no answer: ") + context_->errstr);
      return std::nullopt;
    }
    Reply r(static_cast<redisReply*>(raw));
    // The ZCARD reply is read before NOSCRIPT is looked at, so both replies of a round are
    // consumed before the next round is sent.
    if (!read_members()) return std::nullopt;
    if (IsNoScript(*r)) {
      if (!LoadScripts()) return std::nullopt;
      continue;
    }
    // The script's LIMIT caps the candidates at at_most, so a count outside 0 to at_most is not
    // the script's answer.
    if (r->type != REDIS_REPLY_INTEGER || r->integer < 0 || static_cast<std::uint64_t>(r->integer) > at_most)
      return std::nullopt;
    return static_cast<std::size_t>(r->integer);
  }
  // Reached only when NOSCRIPT came back in both rounds.
  return std::nullopt;
}

}  // namespace kestra::tracker
