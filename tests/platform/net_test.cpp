/*
 * Exercises the platform socket layer over loopback: errno translation into Windows Sockets codes,
 * IPv4 and port parsing, name resolution, TCP connect, accept, send and receive with time limits,
 * polling, UDP datagrams and socket ownership. Most TCP tests open a Listener on a system-chosen
 * loopback port, connect a client with ConnectTcp, take the server end with AcceptWithin, and then
 * drive both ends from one thread. Failures are judged by the error code the layer keeps. Before
 * each call whose failure is examined, a test clears that code with SetLastError(0), so a code
 * left by an earlier step cannot satisfy the expectation.
 */
#include "platform/net.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = platform::net;

// Port 0 lets the system pick a free port when the socket is bound; callers read the chosen port
// back through LocalAddress.
net::Address Loopback(std::uint16_t port) { return net::Address{net::kLoopbackIpv4, port}; }

// A listener on a free loopback port.
struct Listener {
  // Listening on port 0 gives each Listener its own port, so tests do not collide with each other
  // or with other programs.
  net::Socket socket = net::ListenTcp(Loopback(0));
  // Dereferences LocalAddress without a check, so it assumes ListenTcp succeeded.
  std::uint16_t port() const { return socket.LocalAddress()->port; }
};

// A loopback port nobody listens on (it was free a moment ago).
std::uint16_t ClosedPort() {
  // The Listener is destroyed on return, which closes its socket: the port was just bound, but
  // nothing listens on it now. Another process could still take it in the meantime.
  Listener l;
  return l.port();
}

// (Linux only: the table maps Linux errno values; Windows sockets report their codes themselves.)
#ifndef _WIN32
TEST(NetErrorCodes, ErrnoMapsToWindowsSocketsCodes) {
  // Several errno values collapse into one code: ENFILE joins EMFILE, EBADF joins ENOTSOCK, EPIPE
  // joins ECONNRESET, and EAGAIN and EWOULDBLOCK both give the would-block code. Zero stays zero
  // for no error.
  struct Case {
    int err;
    int code;
  } cases[] = {
      {0, 0},
      {EINTR, net::kWSAEINTR},
      {EINVAL, net::kWSAEINVAL},
      {EMFILE, net::kWSAEMFILE},
      {ENFILE, net::kWSAEMFILE},
      {EAGAIN, net::kWSAEWOULDBLOCK},
      {EWOULDBLOCK, net::kWSAEWOULDBLOCK},
      {EINPROGRESS, net::kWSAEINPROGRESS},
      {ENOTSOCK, net::kWSAENOTSOCK},
      {EBADF, net::kWSAENOTSOCK},
      {EPROTOTYPE, net::kWSAEPROTOTYPE},
      {EPROTONOSUPPORT, net::kWSAEPROTONOSUPPORT},
      {EAFNOSUPPORT, net::kWSAEAFNOSUPPORT},
      {EADDRINUSE, net::kWSAEADDRINUSE},
      {EADDRNOTAVAIL, net::kWSAEADDRNOTAVAIL},
      {ENETDOWN, net::kWSAENETDOWN},
      {ENETUNREACH, net::kWSAENETUNREACH},
      {ECONNABORTED, net::kWSAECONNABORTED},
      {ECONNRESET, net::kWSAECONNRESET},
      {EPIPE, net::kWSAECONNRESET},
      {ENOBUFS, net::kWSAENOBUFS},
      {ENOTCONN, net::kWSAENOTCONN},
      {ETIMEDOUT, net::kWSAETIMEDOUT},
      {ECONNREFUSED, net::kWSAECONNREFUSED},
      {EHOSTUNREACH, net::kWSAEHOSTUNREACH},
      {ENOENT, ENOENT},  // no counterpart: passed on unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(net::ErrorFromErrno(c.err), c.code) << "errno " << c.err;
  // The constants are also pinned to their Windows Sockets numbers, so a renumbering in the header
  // is caught even where the mapping still agrees with itself.
  EXPECT_EQ(net::kWSAETIMEDOUT, 10060);
  EXPECT_EQ(net::kWSAECONNREFUSED, 10061);
  EXPECT_EQ(net::kWSAEWOULDBLOCK, 10035);
  EXPECT_EQ(net::kWSAHOST_NOT_FOUND, 11001);
}
#endif

// ParseIpv4 takes the looser classic forms. With fewer than four parts, the last part fills the
// remaining bytes ("127.1"), and a part with a leading zero is octal ("0177"). The first part
// lands in the top byte of the result. Because the result is an optional, the all-ones address is
// accepted and cannot be mistaken for a failure.
TEST(NetAddress, ParsesNumericAddressesLikeInetAddr) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t ip;
  } cases[] = {
      {"127.0.0.1", true, 0x7F000001},
      {"127.1", true, 0x7F000001},
      {"198.51.100.3", true, 0xC6336403},  // parsed only; nothing is sent
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"0177.0.0.1", true, 0x7F000001},  // octal part
      {"", false, 0},
      {"1.2.3.4.5", false, 0},
      {"300.1.1.1", false, 0},
      {"1..2", false, 0},
      {"localhost", false, 0},
      {"127.0.0.1 ", false, 0},
  };
  for (const Case& c : cases) {
    auto ip = net::ParseIpv4(c.text);
    EXPECT_EQ(ip.has_value(), c.ok) << c.text;
    // The value is compared only when both the expectation and the parse succeeded; a wrongly
    // accepted or refused text is already reported by the has_value check.
    if (ip && c.ok) {
      EXPECT_EQ(*ip, c.ip) << c.text;
    }
  }
  EXPECT_EQ((net::Address{0x7F000001, 8080}.ToString()), "127.0.0.1:8080");
}

// IsDottedIpv4 is stricter than ParseIpv4. It wants exactly four decimal parts, each 0 to 255 with
// at most three digits, and allows no short form, hex, sign, stray dot or surrounding text.
// "127.1" parses above but is not dotted here.
TEST(NetAddress, DottedIpv4IsFourDecimalPartsAndNothingElse) {
  const struct {
    const char* text;
    bool dotted;
  } cases[] = {
      {"127.0.0.1", true},    {"0.0.0.0", true},     {"255.255.255.255", true},
      {"127.000.0.9", true},  // three digits with leading zeros
      {"", false},            {"127.0.0", false},    {"127.0.0.1.", false},
      {"127.0.0.1.1", false}, {"256.0.0.1", false},  {"127.0.0.1000", false},
      {"127..0.1", false},    {".127.0.0.1", false}, {"127.1", false},
      {"0x7f.0.0.1", false},  {"127.0.0.-1", false}, {"127.0.0.1 ", false},
      {" 127.0.0.1", false},  {"127.0.0.1 -Id x", false}, {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::IsDottedIpv4(c.text), c.dotted) << c.text;
}

// ParsePort accepts only decimal digits in 1..65535. Zero is refused, leading zeros are allowed
// ("00080" gives 80), and signs, spaces and trailing letters are refused.
TEST(NetAddress, ParsesPortsStrictly) {
  struct Case {
    const char* text;
    int port;  // -1: refused
  } cases[] = {{"80", 80},   {"65535", 65535}, {"1", 1},   {"0", -1},     {"65536", -1},
               {"", -1},     {"80a", -1},      {"-80", -1}, {" 80", -1},  {"123456", -1},
               {"00080", 80}};
  for (const Case& c : cases) {
    auto port = net::ParsePort(c.text);
    if (c.port < 0) {
      EXPECT_FALSE(port.has_value()) << c.text;
    } else {
      ASSERT_TRUE(port.has_value()) << c.text;
      EXPECT_EQ(*port, c.port) << c.text;
    }
  }
}

TEST(NetAddress, ResolvesLocalNamesAndNumbers) {
  // "localhost" comes from the hosts file; no name server is asked.
  auto ip = net::ResolveIpv4("localhost");
  ASSERT_TRUE(ip.has_value()) << net::LastError();
  // Only the top byte is checked, since any 127.x.x.x address is loopback.
  EXPECT_EQ(*ip >> 24, 127u);
  EXPECT_EQ(net::ResolveIpv4("127.0.0.1"), std::optional<std::uint32_t>(0x7F000001));

  // Empty names and names one character longer than kMaxHostName both fail with the host-not-found
  // code rather than another error.
  net::SetLastError(0);
  EXPECT_FALSE(net::ResolveIpv4("").has_value());
  EXPECT_EQ(net::LastError(), net::kWSAHOST_NOT_FOUND);
  net::SetLastError(0);
  EXPECT_FALSE(net::ResolveIpv4(std::string(net::kMaxHostName + 1, 'a')).has_value());
  EXPECT_EQ(net::LastError(), net::kWSAHOST_NOT_FOUND);
}

TEST(NetTcp, ConnectAcceptSendReceiveAndOrderlyClose) {
  Listener listener;
  ASSERT_TRUE(listener.socket.IsOpen());
  EXPECT_EQ(listener.socket.LocalAddress()->ip, net::kLoopbackIpv4);

  // ConnectTcp waits up to the given limit. On failure it returns a closed socket, with the reason
  // available from LastError.
  net::Socket client = net::ConnectTcp(Loopback(listener.port()), 2000);
  ASSERT_TRUE(client.IsOpen()) << net::LastError();
  net::Address peer;
  net::Socket server = net::AcceptWithin(listener.socket, 2000, &peer);
  ASSERT_TRUE(server.IsOpen()) << net::LastError();
  // The address AcceptWithin reports for the peer, and PeerAddress on the accepted socket, must
  // both equal the client's own local address.
  EXPECT_EQ(peer, *client.LocalAddress());
  EXPECT_EQ(*server.PeerAddress(), *client.LocalAddress());

  ASSERT_TRUE(net::SendAll(client, "hello server", 2000));
  char buffer[64];
  std::string got;
  // TCP is a byte stream, so the 12 bytes may arrive in several pieces. ASSERT_GT stops the loop
  // on an end or an error instead of spinning.
  while (got.size() < 12) {
    std::int64_t n = net::RecvWithin(server, buffer, sizeof buffer, 2000);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "hello server");

  // Shutting down the server's sending side lets the client's read finish with 0, which tells an
  // orderly end apart from the -1 of an error or timeout.
  ASSERT_TRUE(server.ShutdownWrite());
  EXPECT_EQ(net::RecvWithin(client, buffer, sizeof buffer, 2000), 0);  // orderly end
}

TEST(NetTcp, RefusedConnectionReportsConnectionRefused) {
  const std::uint16_t port = ClosedPort();
  net::SetLastError(0);
  // A blocking connect to the closed port fails outright with the refused code.
  net::Socket blocking = net::ConnectTcp(Loopback(port), 2000);
  EXPECT_FALSE(blocking.IsOpen());
  EXPECT_EQ(net::LastError(), net::kWSAECONNREFUSED);

  // The non-blocking way: in progress (or failed at once), then the outcome.
  net::Socket socket;
  ASSERT_TRUE(socket.OpenTcp());
  ASSERT_TRUE(socket.SetNonBlocking(true));
  net::SetLastError(0);
  auto result = socket.Connect(Loopback(port));
  ASSERT_NE(result, net::Socket::ConnectResult::Connected);
  // A connect still in progress reports the would-block code, not the kWSAEINPROGRESS that the
  // table maps EINPROGRESS to.
  if (result == net::Socket::ConnectResult::InProgress) {
    EXPECT_EQ(net::LastError(), net::kWSAEWOULDBLOCK);
    // Becoming writable marks the end of the connect attempt, whether it succeeded or failed;
    // PendingError then reads the socket's stored failure.
    ASSERT_GT(socket.Wait(net::kWritable, 2000000), 0);
    EXPECT_EQ(socket.PendingError(), net::kWSAECONNREFUSED);
  }
  // This holds on both branches: either Connect failed at once with the refused code, or
  // PendingError left that code behind.
  EXPECT_EQ(net::LastError(), net::kWSAECONNREFUSED);
}

TEST(NetTcp, WaitsRunOutWithTimedOut) {
  Listener listener;
  net::Socket client = net::ConnectTcp(Loopback(listener.port()), 2000);
  ASSERT_TRUE(client.IsOpen());
  net::Socket server = net::AcceptWithin(listener.socket, 2000);
  ASSERT_TRUE(server.IsOpen());

  net::SetLastError(0);
  // Running out of time gives 0 and the timed-out code, so a timeout is told apart from a call
  // that failed (-1) and one that found the socket ready.
  EXPECT_EQ(client.Wait(net::kReadable, 20000), 0);
  EXPECT_EQ(net::LastError(), net::kWSAETIMEDOUT);

  char byte;
  net::SetLastError(0);
  // A receive that runs out of time gives -1 with the timed-out code; 0 stays reserved for an
  // orderly end.
  EXPECT_EQ(net::RecvWithin(client, &byte, 1, 20), -1);
  EXPECT_EQ(net::LastError(), net::kWSAETIMEDOUT);

  net::SetLastError(0);
  EXPECT_FALSE(net::AcceptWithin(listener.socket, 20).IsOpen());
  EXPECT_EQ(net::LastError(), net::kWSAETIMEDOUT);

  // A zero wait only looks.
  EXPECT_EQ(client.Wait(net::kWritable, 0), static_cast<int>(net::kWritable));
}

TEST(NetTcp, NonBlockingReceiveWithNothingWaitingWouldBlock) {
  Listener listener;
  net::Socket client = net::ConnectTcp(Loopback(listener.port()), 2000);
  net::Socket server = net::AcceptWithin(listener.socket, 2000);
  ASSERT_TRUE(client.IsOpen() && server.IsOpen());
  ASSERT_TRUE(client.SetNonBlocking(true));
  char buffer[16];
  net::SetLastError(0);
  // With nothing queued, a non-blocking receive gives -1 and the would-block code rather than 0,
  // which would mean the peer had closed.
  EXPECT_EQ(client.Recv(buffer, sizeof buffer), -1);
  EXPECT_EQ(net::LastError(), net::kWSAEWOULDBLOCK);

  // The listener has no pending connection left, since the only one was accepted above, so a
  // non-blocking Accept returns a closed socket.
  ASSERT_TRUE(listener.socket.SetNonBlocking(true));
  net::SetLastError(0);
  EXPECT_FALSE(listener.socket.Accept().IsOpen());
  EXPECT_EQ(net::LastError(), net::kWSAEWOULDBLOCK);
}

TEST(NetTcp, SendAllMovesLargeDataThroughANonBlockingSocket) {
  Listener listener;
  net::Socket client = net::ConnectTcp(Loopback(listener.port()), 2000);
  net::Socket server = net::AcceptWithin(listener.socket, 2000);
  ASSERT_TRUE(client.IsOpen() && server.IsOpen());
  ASSERT_TRUE(client.SetNonBlocking(true));

  // 8 MiB is far more than the socket buffers hold, so the non-blocking send hits would-block many
  // times; SendAll must wait for writability and resume where it stopped.
  std::string data(8 << 20, '\0');
  // The pattern depends on the position, so a dropped, repeated or reordered chunk shows up. For
  // example, i = 4096 gives 28672 + 1 = 28673, whose low byte is 1, and i = 4097 gives 28680, low
  // byte 8.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  // The reader runs on its own thread because the sender stalls once the buffers are full. It
  // stops on 0 (orderly end) or -1 (timeout or error), and got is read only after the join.
  std::thread reader([&] {
    std::vector<char> buffer(65536);
    for (;;) {
      std::int64_t n = net::RecvWithin(server, buffer.data(), buffer.size(), 10000);
      if (n <= 0) break;
      got.append(buffer.data(), static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(net::SendAll(client, data, 10000));
  // Without the shutdown, the reader would only stop after its 10-second timeout.
  client.ShutdownWrite();
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  // A plain comparison keeps a failure from printing both 8 MiB strings.
  EXPECT_TRUE(got == data);
}

TEST(NetTcp, ResetConnectionIsReportedAsConnectionReset) {
  Listener listener;
  net::Socket client = net::ConnectTcp(Loopback(listener.port()), 2000);
  net::Socket server = net::AcceptWithin(listener.socket, 2000);
  ASSERT_TRUE(client.IsOpen() && server.IsOpen());
  // With an abortive close, Close resets the connection instead of ending it in order, so the
  // client's read fails with the reset code rather than returning 0.
  ASSERT_TRUE(server.SetAbortiveClose());
  server.Close();
  char buffer[16];
  net::SetLastError(0);
  EXPECT_EQ(net::RecvWithin(client, buffer, sizeof buffer, 2000), -1);
  EXPECT_EQ(net::LastError(), net::kWSAECONNRESET);
  // Sending on the broken connection fails without a signal ending the test.
  net::SetLastError(0);
  EXPECT_EQ(client.Send("x", 1), -1);
  EXPECT_NE(net::LastError(), 0);
}

TEST(NetTcp, SecondListenerOnTheSamePortIsRefused) {
  Listener first;
  net::SetLastError(0);
  // The first listener still holds the port, so binding the second fails with the address-in-use
  // code.
  net::Socket second = net::ListenTcp(Loopback(first.port()));
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(net::LastError(), net::kWSAEADDRINUSE);
}

TEST(NetPoll, ReportsWhichSocketsAreReady) {
  Listener listener;
  net::Socket a = net::ConnectTcp(Loopback(listener.port()), 2000);
  net::Socket a_server = net::AcceptWithin(listener.socket, 2000);
  net::Socket b = net::ConnectTcp(Loopback(listener.port()), 2000);
  net::Socket b_server = net::AcceptWithin(listener.socket, 2000);
  ASSERT_TRUE(a.IsOpen() && a_server.IsOpen() && b.IsOpen() && b_server.IsOpen());

  ASSERT_TRUE(net::SendAll(b_server, "x", 2000));
  // Each entry holds a handle, the events asked for and a ready field that Poll fills in. Poll's
  // result counts the entries that became ready.
  net::PollEntry entries[] = {{a.handle(), net::kReadable, 0}, {b.handle(), net::kReadable, 0}};
  // Only b has data waiting, so exactly one entry is ready and a's ready field stays 0.
  ASSERT_EQ(net::Poll(entries, 2000000), 1);
  EXPECT_EQ(entries[0].ready, 0u);
  EXPECT_EQ(entries[1].ready & net::kReadable, net::kReadable);

  // A peer that went away makes the socket readable (the read then gives 0).
  a_server.Close();
  net::PollEntry closed[] = {{a.handle(), net::kReadable, 0}};
  ASSERT_EQ(net::Poll(closed, 2000000), 1);
  char byte;
  EXPECT_EQ(a.Recv(&byte, 1), 0);

  net::SetLastError(0);
  // A handle number far from any open one. Poll with no wait fails at once, with EBADF reported as
  // the not-a-socket code per the table above.
  net::PollEntry bad[] = {{net::kInvalidHandle + 1000000, net::kReadable, 0}};
  EXPECT_EQ(net::Poll(bad, 0), -1);
  EXPECT_EQ(net::LastError(), net::kWSAENOTSOCK);
}

TEST(NetUdp, DatagramsTravelOverLoopback) {
  net::Socket receiver;
  ASSERT_TRUE(receiver.OpenUdp());
  // Binding to port 0 makes the system choose the port; LocalAddress gives the full address to
  // send to.
  ASSERT_TRUE(receiver.Bind(Loopback(0)));
  const net::Address to = *receiver.LocalAddress();

  net::Socket sender;
  ASSERT_TRUE(sender.OpenUdp());
  // The sender is bound explicitly so its address is known and can be compared with the one
  // RecvFrom reports.
  ASSERT_TRUE(sender.Bind(Loopback(0)));
  ASSERT_EQ(sender.SendTo("ping", 4, to), 4);

  // Waiting first means a lost datagram fails this assertion instead of leaving RecvFrom blocked.
  ASSERT_GT(receiver.Wait(net::kReadable, 2000000), 0);
  char buffer[16];
  net::Address from;
  ASSERT_EQ(receiver.RecvFrom(buffer, sizeof buffer, &from), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(from, *sender.LocalAddress());
}

// Sockets that all ask for it share one UDP port; one that does not is
// refused it. Winsock has no such option: refused with its code.
TEST(NetUdp, ReusePortSharesOnePort) {
  net::Socket first;
  ASSERT_TRUE(first.OpenUdp());
#ifdef _WIN32
  EXPECT_FALSE(first.SetReusePort(true));
  EXPECT_EQ(net::LastError(), net::kWSAENOPROTOOPT);
#else
  ASSERT_TRUE(first.SetReusePort(true));
  // The first socket must set the option before binding; the second then binds the exact same
  // address.
  ASSERT_TRUE(first.Bind(Loopback(0)));
  const net::Address shared = *first.LocalAddress();
  net::Socket second, without;
  ASSERT_TRUE(second.OpenUdp());
  ASSERT_TRUE(second.SetReusePort(true));
  EXPECT_TRUE(second.Bind(shared));
  ASSERT_TRUE(without.OpenUdp());
  // A socket that did not ask for sharing is refused the port even though the others share it.
  EXPECT_FALSE(without.Bind(shared));
  EXPECT_EQ(net::LastError(), net::kWSAEADDRINUSE);
#endif
}

// The receive buffer takes the size asked (Linux doubles it for its own
// bookkeeping); a closed socket has none.
TEST(NetUdp, ReceiveBufferTakesTheSizeAsked) {
  net::Socket s;
  ASSERT_TRUE(s.OpenUdp());
  // 16 KiB and 128 KiB. The same socket is resized twice, so the second call must also take effect
  // after the first.
  for (const std::size_t asked : {std::size_t{16} << 10, std::size_t{128} << 10}) {
    ASSERT_TRUE(s.SetReceiveBuffer(asked)) << asked;
    const auto got = s.ReceiveBuffer();
    ASSERT_TRUE(got) << asked;
    // Both exact and doubled sizes pass: asking for 16384 may read back as 16384 or 32768.
    EXPECT_GE(*got, asked);
    EXPECT_LE(*got, 2 * asked);
  }
  s.Close();
  // After Close, setting and reading the size both fail rather than acting on a stale handle.
  EXPECT_FALSE(s.SetReceiveBuffer(std::size_t{16} << 10));
  EXPECT_FALSE(s.ReceiveBuffer());
}

TEST(NetSocket, OwnershipMovesAndClosesOnce) {
  net::Socket a;
  ASSERT_TRUE(a.OpenTcp());
  const net::Handle h = a.handle();
  // A move carries the handle over unchanged and leaves the source closed, so only one Socket ever
  // owns it.
  net::Socket b = std::move(a);
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(b.handle(), h);
  net::Socket c;
  c = std::move(b);
  EXPECT_EQ(c.handle(), h);
  c.Close();
  EXPECT_FALSE(c.IsOpen());
  // Closing twice must not close the number again, because the system may already have reused it
  // for something else.
  c.Close();  // a second close does nothing
}

}  // namespace
