/*
 * Wraps Winsock for IPv4 TCP and UDP: startup, address parsing and lookup, select-based polling, a
 * Socket class and timed helpers built on it. Each failure is stored as a Windows Sockets number
 * in a per-thread code that LastError reads. Sockets open in blocking mode. Those switched through
 * SetNonBlocking are kept in a shared set guarded by a mutex, which SendNow and RecvNow consult to
 * switch a blocking socket for one call. ConnectTcp, SendAll, RecvWithin and AcceptWithin combine
 * Poll waits with these calls to keep each operation within a millisecond timeout.
 */
#include "platform/net.h"

// select() here takes sets of up to this many sockets (Winsock's default is 64).
#define FD_SETSIZE 1024
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace platform::net {

// Winsock is started once per process, before the first socket or lookup.
void EnsureStarted() {
  // call_once makes concurrent first callers wait until the single WSAStartup has run.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

namespace {

// Per thread, so one thread's failure never overwrites the code another thread is about to read,
// as with WSAGetLastError.
thread_local int g_last_error = 0;

// Winsock reports its own codes already; returns -1 so callers can
// `return FailFromWsa();`.
int FailFromWsa() {
  // Copies Winsock's own code into the per-thread slot; pair it with a value through the comma
  // operator, as in return FailFromWsa(), false.
  g_last_error = WSAGetLastError();
  return -1;
}

// Windows keeps socket handle values within 32 bits; the header's int holds one.
SOCKET Native(Handle h) { return static_cast<SOCKET>(static_cast<std::uintptr_t>(static_cast<unsigned>(h))); }
// Maps INVALID_SOCKET to kInvalidHandle, so Socket's validity checks compare against one value;
// Native goes through unsigned so the 32-bit value is zero-extended, not sign-extended.
Handle FromNative(SOCKET s) { return s == INVALID_SOCKET ? kInvalidHandle : static_cast<Handle>(s); }

// Address keeps ip and port in host order, but the sockaddr wants network order, hence htonl and
// htons.
sockaddr_in ToSockaddr(const Address& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(address.port);
  sa.sin_addr.s_addr = htonl(address.ip);
  return sa;
}

Address FromSockaddr(const sockaddr_in& sa) { return Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

std::int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A negative timeout means wait forever and stays -1; 250 ms becomes 250000 us.
std::int64_t MsToUs(int timeout_ms) { return timeout_ms < 0 ? -1 : static_cast<std::int64_t>(timeout_ms) * 1000; }

// Winsock cannot tell whether a socket blocks; the sockets this layer made
// non-blocking are remembered here, so that SendNow and RecvNow know whether
// to switch a socket for the one call.
std::mutex g_nonblocking_mutex;
// Only SetNonBlocking adds entries. Close and SetNonBlocking(false) remove them, and accepted
// sockets are never listed because Accept makes them blocking.
std::unordered_set<Handle> g_nonblocking;

bool IsNonBlocking(Handle h) {
  std::lock_guard<std::mutex> lock(g_nonblocking_mutex);
  return g_nonblocking.count(h) != 0;
}

bool SetMode(Handle h, bool nonblocking) {
  u_long value = nonblocking ? 1 : 0;
  return ioctlsocket(Native(h), FIONBIO, &value) == 0;
}

// Runs one call on the socket without waiting, whatever its mode.
template <typename Call>
std::int64_t WithoutWaiting(Handle h, Call call) {
  // Sockets in g_nonblocking are already non-blocking and are left alone; any other socket is
  // switched on here and back off after the call.
  const bool switched = !IsNonBlocking(h);
  if (switched && !SetMode(h, true)) return FailFromWsa();
  const int n = call();
  // The error is taken before SetMode restores the mode, because that ioctlsocket call may replace
  // Winsock's last error.
  const int error = n < 0 ? WSAGetLastError() : 0;
  if (switched) SetMode(h, false);
  if (n < 0) {
    g_last_error = error;
    return -1;
  }
  return n;
}

// send and recv take an int length, so a larger request is capped at INT_MAX bytes and callers
// loop on the count actually moved.
int Clamp(std::size_t size) { return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size); }

}  // namespace

int LastError() { return g_last_error; }
void SetLastError(int code) { g_last_error = code; }

// The C runtime's errno values that have a Windows Sockets counterpart; the
// sockets themselves report Windows Sockets codes, which pass unchanged.
int ErrorFromErrno(int e) {
  // Turns a C runtime errno into the Windows Sockets code of the same meaning, so LastError uses
  // one numbering; EAGAIN becomes kWSAEWOULDBLOCK, and EPIPE becomes kWSAECONNRESET.
  switch (e) {
    case 0: return 0;
    case EINTR: return kWSAEINTR;
    case EBADF: return kWSAENOTSOCK;
    case EACCES:
    case EPERM: return kWSAEACCES;
    case EFAULT: return kWSAEFAULT;
    case EINVAL: return kWSAEINVAL;
    case EMFILE:
    case ENFILE: return kWSAEMFILE;
    case EAGAIN: return kWSAEWOULDBLOCK;
    case ENOMEM: return kWSAENOBUFS;
    case EPIPE: return kWSAECONNRESET;
    case ENAMETOOLONG: return kWSAENAMETOOLONG;
    // Anything else, including a value that is already a Winsock code, passes through unchanged.
    default: return e;
  }
}

// getaddrinfo returns Windows Sockets codes here.
int ErrorFromResolver(int eai_code, int errno_value) {
  if (eai_code == 0) return 0;
  // Codes of 10000 and up are Winsock codes and pass unchanged; anything smaller falls back to the
  // errno the caller captured.
  if (eai_code >= 10000) return eai_code;
  return ErrorFromErrno(errno_value);
}

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // Only hex digits, x and dots can form an accepted spelling, so anything else, or more than 64
  // characters, fails before parsing.
  if (text.find_first_not_of("0123456789abcdefABCDEFxX.") != std::string_view::npos) return std::nullopt;
  // The forms inet_addr reads: one to four parts, each decimal, octal (a
  // leading 0) or hex (0x); the last part fills the remaining bytes.
  std::uint32_t parts[4] = {};
  int count = 0;
  std::size_t pos = 0;
  for (;;) {
    // More than four parts, or text ending in a dot, fails here.
    if (count == 4 || pos >= text.size()) return std::nullopt;
    unsigned base = 10;
    // A leading 0 alone selects octal without consuming the digit, so "0" and "010" read as 0 and
    // 8; "0x" consumes both characters and selects hex.
    if (text[pos] == '0') {
      base = 8;
      if (pos + 1 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
      }
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] != '.') {
      const char c = text[pos];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
      // A digit too big for the base fails: "09" is invalid octal.
      if (d >= base) return std::nullopt;
      value = value * base + d;
      // Checked after each digit, so the 64-bit accumulator cannot overflow before a part wider
      // than 32 bits is rejected.
      if (value > 0xFFFFFFFFu) return std::nullopt;
      ++pos;
      ++digits;
    }
    // An empty part between dots, or "0x" with no hex digits after it, fails; octal always has its
    // leading 0 counted.
    if (digits == 0 && base != 8) return std::nullopt;
    parts[count++] = static_cast<std::uint32_t>(value);
    if (pos == text.size()) break;
    ++pos;  // the dot
  }
  std::uint32_t ip = 0;
  // Every part but the last must fit one byte and fills the bytes from the top: in "10.1" the 10
  // lands in bits 24 to 31.
  for (int i = 0; i < count - 1; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    ip |= parts[i] << (24 - 8 * i);
  }
  // The last part fills what is left: two parts leave 24 bits, so "10.1" gives 0x0A000001; a lone
  // part may use all 32 bits and skips the check.
  const int left_bits = 32 - 8 * (count - 1);
  if (left_bits < 32 && parts[count - 1] >> left_bits != 0) return std::nullopt;
  return ip | parts[count - 1];
}

std::optional<std::uint32_t> ResolveIpv4(std::string_view host) {
  // Empty, overlong or NUL-containing names fail without a lookup; an embedded NUL would cut the C
  // string that getaddrinfo reads.
  if (host.empty() || host.size() > kMaxHostName || host.find('\0') != std::string_view::npos) {
    g_last_error = kWSAHOST_NOT_FOUND;
    return std::nullopt;
  }
  EnsureStarted();
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &result);
  if (rc != 0) {
    g_last_error = ErrorFromResolver(rc, errno);
    return std::nullopt;
  }
  std::optional<std::uint32_t> ip;
  for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    // The first IPv4 result wins; a record too short for a sockaddr_in is passed over.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      ip = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
      break;
    }
  }
  freeaddrinfo(result);
  // A lookup that succeeds with no IPv4 address still fails, with kWSANO_DATA.
  if (!ip) g_last_error = kWSANO_DATA;
  return ip;
}

// select() rather than WSAPoll: WSAPoll of Windows before 10 (2004) never
// reports a connection attempt that failed.
int Poll(std::span<PollEntry> entries, std::int64_t timeout_us) {
  // fd_set holds at most FD_SETSIZE sockets, so a longer list is refused before any set is filled.
  if (entries.size() > FD_SETSIZE) {
    g_last_error = kWSAEINVAL;
    return -1;
  }
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (PollEntry& entry : entries) {
    entry.ready = 0;
    const SOCKET s = Native(entry.handle);
    if (entry.want & kReadable) FD_SET(s, &readable);
    if (entry.want & kWritable) FD_SET(s, &writable);
    // Every socket joins the exception set, where Winsock reports a non-blocking connect that
    // failed.
    FD_SET(s, &failed);
  }
  if (entries.empty()) {
    // select refuses empty sets: a plain wait.
    if (timeout_us < 0) return -1;
    // Rounds down to whole milliseconds and reports a timeout with no entry ready.
    Sleep(static_cast<DWORD>(timeout_us / 1000));
    g_last_error = kWSAETIMEDOUT;
    return 0;
  }
  // 1500000 us becomes 1 s and 500000 us; a negative timeout passes no timeval, so select waits
  // without limit.
  timeval limit{};
  if (timeout_us >= 0) {
    limit.tv_sec = static_cast<long>(timeout_us / 1000000);
    limit.tv_usec = static_cast<long>(timeout_us % 1000000);
  }
  // Winsock ignores the first argument, because the sets carry the sockets themselves.
  const int rc = select(0, &readable, &writable, &failed, timeout_us < 0 ? nullptr : &limit);
  if (rc < 0) return FailFromWsa();
  if (rc == 0) {
    g_last_error = kWSAETIMEDOUT;
    return 0;
  }
  int ready = 0;
  for (PollEntry& entry : entries) {
    const SOCKET s = Native(entry.handle);
    unsigned flags = 0;
    // A failed socket counts as ready for what was asked, so the next call
    // on it reports the outcome.
    const bool broken = FD_ISSET(s, &failed) != 0;
    if (FD_ISSET(s, &readable) || (broken && (entry.want & kReadable))) flags |= kReadable;
    if (FD_ISSET(s, &writable) || (broken && (entry.want & kWritable))) flags |= kWritable;
    if (broken) flags |= kHangUp;
    entry.ready = flags;
    if (flags != 0) ++ready;
  }
  // Returns the count of entries with any flag set; each entry's ready field is rebuilt from
  // select's sets.
  return ready;
}

bool Socket::OpenTcp() {
  Close();
  EnsureStarted();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket; the socket starts
  // in blocking mode.
  handle_ = FromNative(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (handle_ == kInvalidHandle) return FailFromWsa(), false;
  return true;
}

bool Socket::OpenUdp() {
  Close();
  EnsureStarted();
  handle_ = FromNative(WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (handle_ == kInvalidHandle) return FailFromWsa(), false;
  // A datagram answered by "port unreachable" must not fail the next receive
  // (the other system's UDP sockets ignore it).
  BOOL report = FALSE;
  DWORD unused = 0;
  WSAIoctl(Native(handle_), _WSAIOW(IOC_VENDOR, 12), &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
  return true;
}

void Socket::Close() {
  if (handle_ == kInvalidHandle) return;
  {
    std::lock_guard<std::mutex> lock(g_nonblocking_mutex);
    // The entry goes before closesocket, so a later socket given the same handle value is not
    // taken for non-blocking.
    g_nonblocking.erase(handle_);
  }
  closesocket(Native(handle_));
  handle_ = kInvalidHandle;
}

bool Socket::SetNonBlocking(bool on) {
  if (!SetMode(handle_, on)) return FailFromWsa(), false;
  std::lock_guard<std::mutex> lock(g_nonblocking_mutex);
  // The set changes only once ioctlsocket has succeeded, so it never records a mode the socket
  // does not have.
  if (on) g_nonblocking.insert(handle_);
  else g_nonblocking.erase(handle_);
  return true;
}

// Winsock's SO_REUSEADDR lets a second socket take a port that is in use,
// which is not what the other system's option does (rebinding a port whose
// old connections linger); that rebinding is Winsock's default, so there is
// nothing to set.
bool Socket::SetReuseAddress(bool) { return IsOpen(); }

// Winsock has no option that spreads one port's datagrams among sockets.
bool Socket::SetReusePort(bool) {
  net::SetLastError(kWSAENOPROTOOPT);
  return false;
}

bool Socket::SetNoDelay(bool on) {
  BOOL value = on ? TRUE : FALSE;
  if (::setsockopt(Native(handle_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value), sizeof value) != 0)
    return FailFromWsa(), false;
  return true;
}

bool Socket::SetReceiveBuffer(std::size_t bytes) {
  // SO_RCVBUF takes an int, so a request above INT_MAX is capped there.
  const int value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  if (::setsockopt(Native(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&value), sizeof value) != 0)
    return FailFromWsa(), false;
  return true;
}

std::optional<std::size_t> Socket::ReceiveBuffer() const {
  int value = 0;
  int size = sizeof value;
  // A negative size read back counts as failure rather than wrapping to a huge size_t.
  if (::getsockopt(Native(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &size) != 0 || value < 0)
    return FailFromWsa(), std::nullopt;
  return static_cast<std::size_t>(value);
}

bool Socket::SetAbortiveClose() {
  linger value{};
  value.l_onoff = 1;
  // Linger on with zero seconds makes closesocket reset the connection and drop unsent data,
  // rather than closing gracefully.
  value.l_linger = 0;
  if (::setsockopt(Native(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value), sizeof value) != 0)
    return FailFromWsa(), false;
  return true;
}

Socket::ConnectResult Socket::Connect(const Address& to) {
  sockaddr_in sa = ToSockaddr(to);
  if (::connect(Native(handle_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0)
    return ConnectResult::Connected;
  const int e = WSAGetLastError();
  // A non-blocking connect still under way is not a failure; the stored code becomes
  // kWSAEWOULDBLOCK whichever of the two Winsock gave.
  if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS) {
    g_last_error = kWSAEWOULDBLOCK;
    return ConnectResult::InProgress;
  }
  g_last_error = e;
  return ConnectResult::Failed;
}

int Socket::PendingError() {
  int value = 0;
  int length = sizeof value;
  // SO_ERROR holds the outcome of a finished non-blocking connect; if the query itself fails, its
  // own code is returned instead.
  if (::getsockopt(Native(handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &length) != 0) {
    FailFromWsa();
    return g_last_error;
  }
  if (value == 0) return 0;
  g_last_error = value;
  return g_last_error;
}

Socket Socket::Accept(Address* peer) {
  sockaddr_in sa{};
  int length = sizeof sa;
  const SOCKET s = ::accept(Native(handle_), reinterpret_cast<sockaddr*>(&sa), &length);
  if (s == INVALID_SOCKET) {
    FailFromWsa();
    return Socket();
  }
  // Accepted sockets are made non-inheritable too, matching the flag that OpenTcp and OpenUdp
  // pass.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // An accepted socket takes the listener's mode; it blocks, as on the other system.
  SetMode(FromNative(s), false);
  if (peer != nullptr) *peer = FromSockaddr(sa);
  return Socket(FromNative(s));
}

std::int64_t Socket::Send(const void* data, std::size_t size) {
  // Whether this waits depends on the socket's mode; a partial count is possible, and callers send
  // the rest.
  const int n = ::send(Native(handle_), static_cast<const char*>(data), Clamp(size), 0);
  if (n < 0) return FailFromWsa();
  return n;
}

std::int64_t Socket::SendNow(const void* data, std::size_t size) {
  return WithoutWaiting(handle_, [&] { return ::send(Native(handle_), static_cast<const char*>(data), Clamp(size), 0); });
}

std::int64_t Socket::RecvNow(void* buffer, std::size_t size) {
  return WithoutWaiting(handle_, [&] { return ::recv(Native(handle_), static_cast<char*>(buffer), Clamp(size), 0); });
}

std::int64_t Socket::Recv(void* buffer, std::size_t size) {
  const int n = ::recv(Native(handle_), static_cast<char*>(buffer), Clamp(size), 0);
  if (n < 0) return FailFromWsa();
  return n;
}

std::int64_t Socket::SendTo(const void* data, std::size_t size, const Address& to) {
  sockaddr_in sa = ToSockaddr(to);
  const int n = ::sendto(Native(handle_), static_cast<const char*>(data), Clamp(size), 0,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) return FailFromWsa();
  return n;
}

std::int64_t Socket::RecvFrom(void* buffer, std::size_t size, Address* from) {
  sockaddr_in sa{};
  int length = sizeof sa;
  const int n = ::recvfrom(Native(handle_), static_cast<char*>(buffer), Clamp(size), 0,
                           reinterpret_cast<sockaddr*>(&sa), &length);
  if (n < 0) {
    // A datagram longer than the buffer: its start is there, as on the other system.
    if (WSAGetLastError() == WSAEMSGSIZE) {
      if (from != nullptr) *from = FromSockaddr(sa);
      // Reports the whole buffer as filled; the rest of the datagram is gone.
      return static_cast<std::int64_t>(size);
    }
    return FailFromWsa();
  }
  if (from != nullptr) *from = FromSockaddr(sa);
  return n;
}

std::string Address::IpText() const {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                (ip >> 8) & 0xFF, ip & 0xFF);
  return text;
}

std::string Address::ToString() const { return IpText() + ":" + std::to_string(port); }

bool IsDottedIpv4(std::string_view text) {
  int parts = 0;
  std::size_t pos = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    int value = 0;
    // At most three digits per part, so "1234.0.0.1" stops after 123 and fails on the 4 where a
    // dot must be.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
      value = value * 10 + (text[pos++] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    if (++parts < 4) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
  }
  return pos == text.size();
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Five digits cannot overflow unsigned; 0 and anything above 65535 are refused, while "080"
  // gives 80.
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Socket::~Socket() { Close(); }

// Release leaves the source invalid, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept : handle_(other.Release()) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.Release();
  }
  return *this;
}

Handle Socket::Release() {
  Handle h = handle_;
  handle_ = kInvalidHandle;
  return h;
}

bool Socket::Bind(const Address& local) {
  sockaddr_in sa = ToSockaddr(local);
  if (::bind(Native(handle_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0)
    return FailFromWsa(), false;
  return true;
}

bool Socket::Listen(int backlog) {
  if (::listen(Native(handle_), backlog) < 0) return FailFromWsa(), false;
  return true;
}

bool Socket::ShutdownWrite() {
  if (::shutdown(Native(handle_), SD_SEND) < 0) return FailFromWsa(), false;
  return true;
}

bool Socket::Shutdown() {
  if (::shutdown(Native(handle_), SD_BOTH) < 0) return FailFromWsa(), false;
  return true;
}

std::optional<Address> Socket::LocalAddress() const {
  sockaddr_in sa{};
  int length = sizeof sa;
  if (::getsockname(Native(handle_), reinterpret_cast<sockaddr*>(&sa), &length) < 0) {
    FailFromWsa();
    return std::nullopt;
  }
  return FromSockaddr(sa);
}

std::optional<Address> Socket::PeerAddress() const {
  sockaddr_in sa{};
  int length = sizeof sa;
  if (::getpeername(Native(handle_), reinterpret_cast<sockaddr*>(&sa), &length) < 0) {
    FailFromWsa();
    return std::nullopt;
  }
  return FromSockaddr(sa);
}

int Socket::Wait(unsigned want, std::int64_t timeout_us) const {
  // Returns the entry's ready flags, or Poll's 0 on timeout and -1 on error.
  PollEntry entry{handle_, want, 0};
  int rc = Poll(std::span<PollEntry>(&entry, 1), timeout_us);
  if (rc <= 0) return rc;
  return static_cast<int>(entry.ready);
}

Socket ConnectTcp(const Address& to, int timeout_ms) {
  Socket socket;
  // Opening non-blocking lets the connect be bounded by timeout_ms instead of by the system's own
  // limit.
  if (!socket.OpenTcp() || !socket.SetNonBlocking(true)) return Socket();
  switch (socket.Connect(to)) {
    case Socket::ConnectResult::Connected:
      break;
    case Socket::ConnectResult::Failed:
      return Socket();
    case Socket::ConnectResult::InProgress: {
      // A connect completes by becoming writable; a negative timeout_ms waits without limit.
      int ready = socket.Wait(kWritable, MsToUs(timeout_ms));
      if (ready <= 0) return Socket();
      // A failed attempt also shows as writable, since Poll reports a broken socket as ready for
      // what was asked; SO_ERROR tells the two apart.
      if (socket.PendingError() != 0) return Socket();
      break;
    }
  }
  // The socket is put back to blocking and removed from g_nonblocking before it is returned.
  if (!socket.SetNonBlocking(false)) return Socket();
  return socket;
}

Socket ListenTcp(const Address& local, int backlog) {
  Socket socket;
  if (!socket.OpenTcp() || !socket.SetReuseAddress(true) || !socket.Bind(local) ||
      !socket.Listen(backlog))
    return Socket();
  return socket;
}

Socket AcceptWithin(Socket& listener, int timeout_ms, Address* peer) {
  // On a listener, readable means a connection is queued; a timeout or an error returns a closed
  // Socket.
  int ready = listener.Wait(kReadable, MsToUs(timeout_ms));
  if (ready <= 0) return Socket();
  return listener.Accept(peer);
}

bool SendAll(Socket& socket, std::string_view data, int timeout_ms) {
  // A negative timeout_ms needs no deadline; the 0 stored then is never read.
  const std::int64_t deadline = timeout_ms < 0 ? 0 : NowUs() + MsToUs(timeout_ms);
  std::size_t done = 0;
  while (done < data.size()) {
    // Never a blocking send: a full buffer must not outlast the deadline.
    std::int64_t n = socket.SendNow(data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // Zero bytes sent or kWSAEWOULDBLOCK means the send buffer is full; any other error ends the
    // send.
    if (n < 0 && LastError() != kWSAEWOULDBLOCK) return false;
    std::int64_t left = -1;
    if (timeout_ms >= 0) {
      left = deadline - NowUs();
      if (left <= 0) {
        g_last_error = kWSAETIMEDOUT;
        return false;
      }
    }
    // Waits only for the time left, so the whole send keeps to one deadline however many partial
    // sends it takes.
    if (socket.Wait(kWritable, left) <= 0) return false;
  }
  return true;
}

std::int64_t RecvWithin(Socket& socket, void* buffer, std::size_t size, int timeout_ms) {
  const std::int64_t deadline = timeout_ms < 0 ? 0 : NowUs() + MsToUs(timeout_ms);
  for (;;) {
    std::int64_t left = -1;
    if (timeout_ms >= 0) {
      left = deadline - NowUs();
      // Past the deadline the wait becomes a zero-timeout check, which reports kWSAETIMEDOUT
      // unless data is already there.
      if (left < 0) left = 0;
    }
    if (socket.Wait(kReadable, left) <= 0) return -1;
    std::int64_t n = socket.Recv(buffer, size);
    // A non-blocking socket may find nothing after all; wait again.
    if (n < 0 && LastError() == kWSAEWOULDBLOCK) {
      if (timeout_ms >= 0 && deadline - NowUs() <= 0) {
        g_last_error = kWSAETIMEDOUT;
        return -1;
      }
      continue;
    }
    // 0 means the peer closed the connection; other errors return -1 with LastError set.
    return n;
  }
}

AcceptResult AcceptLoopbackPeer(Socket& listener, Socket& accepted) {
  accepted.Close();
  if (!listener.IsOpen()) {
    g_last_error = kWSAENOTSOCK;
    return AcceptResult::Failed;
  }
  // A zero timeout only checks for a queued connection and never waits.
  if (listener.Wait(kReadable, 0) <= 0) return AcceptResult::NoneWaiting;
  Address peer;
  Socket socket = listener.Accept(&peer);
  if (!socket.IsOpen()) {
    const int e = LastError();
    // The waiting connection went away again before we took it.
    return (e == kWSAEWOULDBLOCK || e == kWSAECONNABORTED || e == kWSAECONNRESET) ? AcceptResult::NoneWaiting
                                                                                   : AcceptResult::Failed;
  }
  // A connection from outside the loopback range is accepted and then dropped, since the local
  // socket closes when it leaves scope.
  if (!IsLoopbackIp(peer.ip)) {
    g_last_error = kWSAEACCES;
    return AcceptResult::RefusedPeer;
  }
  accepted = std::move(socket);
  return AcceptResult::Accepted;
}

// The system's TCP table names the process that owns each connection.
bool IsPeerHeldBy(const Socket& accepted, int pid) {
  if (!accepted.IsOpen() || pid <= 0) return false;
  std::optional<Address> ours = accepted.LocalAddress();
  std::optional<Address> theirs = accepted.PeerAddress();
  if (!ours || !theirs) return false;
  ULONG size = 0;
  // The first call passes no buffer to learn the table's size; any other result leaves the
  // question open, and the peer is accepted.
  if (GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) !=
      ERROR_INSUFFICIENT_BUFFER)
    return true;
  // The 4096 spare bytes allow for connections opened between the two calls.
  std::vector<unsigned char> memory(size + 4096);
  size = static_cast<ULONG>(memory.size());
  if (GetExtendedTcpTable(memory.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) != NO_ERROR)
    return true;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(memory.data());
  bool listed = false;
  bool unknown_owner = false;
  // Returns true at the first matching row owned by pid; a matching row with another owner only
  // marks the connection as listed.
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // Their connection runs from their address to ours.
    if (ntohl(row.dwLocalAddr) == theirs->ip && ntohs(static_cast<u_short>(row.dwLocalPort)) == theirs->port &&
        ntohl(row.dwRemoteAddr) == ours->ip && ntohs(static_cast<u_short>(row.dwRemotePort)) == ours->port) {
      listed = true;
      if (static_cast<int>(row.dwOwningPid) == pid) return true;
      // An open connection always has an owner on Windows; a table that names
      // none (Wine's gives 0 on every row) cannot tell, like no table at all.
      if (row.dwOwningPid == 0 && row.dwState == MIB_TCP_STATE_ESTAB) unknown_owner = true;
    }
  }
  // Nothing listed: the system did not let us look.
  return !listed || unknown_owner;
}

}  // namespace platform::net
