/*
 * Runs CommHttp's one-shot exchange and parses its result. Request stores the text, then Execute
 * calls Connect, SendRequest and ReceiveResponse in order, checking after each step whether the
 * socket is still open, since every failure closes it through FailWith and appends to error_.
 * remaining_ is one shared time budget: the connect wait draws on the connect timeout, a non-zero
 * data timeout then replaces it, each read's wait is subtracted from it, and GrantAnnouncedLength
 * may raise it. CheckStatus hands the whole text to ReadResponse, which sets ok_, body_ and
 * error_.
 */
#include "updater/net/comm_http.h"

#include <algorithm>

#include "platform/clock.h"
#include "shared/http/transfer_budget.h"
#include "updater/net/body_decoding.h"
#include "updater/net/socket_error_text.h"

namespace NetModel {

namespace net = platform::net;

std::string BuildGetRequest(std::string_view host, std::string_view path) {
  std::string request = "GET ";
  request.append(path);
  request.append(" HTTP/1.1\r\nHost: ");
  request.append(host);
  request.append("\r\nAccept-Encoding: gzip\r\nConnection: Close\r\n\r\n");
  return request;
}

CommHttp::CommHttp(std::string_view host, std::string_view port, TimeValue connect_timeout,
                   TimeValue data_timeout)
    : host_(host),
      port_(port),
      connect_timeout_(connect_timeout),
      remaining_(connect_timeout),
      data_timeout_(data_timeout),
      resolver_([](std::string_view name) { return net::ResolveIpv4(name); }),
      ticks_([] { return platform::clock::TickCount(); }) {}

CommHttp::~CommHttp() = default;  // the socket closes itself

void CommHttp::Request(std::string_view request_text) {
  request_.assign(request_text);
  Execute();
}

void CommHttp::Execute() {
  Connect();
  if (!socket_.IsOpen()) return;
  // With a zero data timeout, the send and receive get whatever the connect left of its budget.
  if (!data_timeout_.IsZero()) remaining_ = data_timeout_;
  SendRequest();
  if (!socket_.IsOpen()) return;
  ReceiveResponse();
  if (!socket_.IsOpen()) return;
  Close();
  CheckStatus();
}

void CommHttp::FailWithSocketError() { FailWith(SocketErrorText()); }

void CommHttp::FailWith(std::string_view text) {
  error_.append(text);
  Close();
}

std::optional<std::uint32_t> CommHttp::HostAddress() {
  // Only text made of digits and dots counts as a literal. Anything else, such as 1.2.3.example,
  // goes to the resolver.
  const bool literal = host_.find_first_not_of(".0123456789") == std::string::npos;
  if (!literal) return resolver_(host_);
  std::optional<std::uint32_t> ip = net::ParseIpv4(host_);
  // Digits and dots that make no address (empty, "1.2.3.4.5", "300.1.1.1")
  // name no reachable host.
  if (!ip) net::SetLastError(net::kWSAEADDRNOTAVAIL);
  return ip;
}

void CommHttp::Connect() {
  if (!socket_.OpenTcp()) {
    error_.append(SocketErrorText());
    return;
  }
  if (!socket_.SetNonBlocking(true)) return FailWithSocketError();

  std::optional<std::uint32_t> ip = HostAddress();
  if (!ip) return FailWithSocketError();
  std::optional<std::uint16_t> port = net::ParsePort(port_);
  if (!port) {
    net::SetLastError(net::kWSAEADDRNOTAVAIL);  // what a connect to port 0 reports
    return FailWithSocketError();
  }

  switch (socket_.Connect(net::Address{*ip, *port})) {
    case net::Socket::ConnectResult::Connected:
      return;
    case net::Socket::ConnectResult::Failed:
      return FailWithSocketError();
    case net::Socket::ConnectResult::InProgress:
      break;
  }

  const std::uint32_t start = ticks_();
  const int ready = socket_.Wait(net::kWritable, WaitLimitMicroseconds(remaining_));
  if (ready <= 0) return FailWithSocketError();  // failed, or the wait ran out
  // Writable also when the connection was refused: ask for the outcome.
  if (socket_.PendingError() != 0) return FailWithSocketError();
  const TimeValue elapsed = ElapsedBetween(start, ticks_());
  if (IsExhausted(elapsed, remaining_)) return FailWith(kTimeOutText);
  remaining_ = Reduce(remaining_, elapsed);
}

void CommHttp::SendRequest() {
  if (request_.empty()) return;
  // One send of the whole text on the non-blocking socket; a short send
  // fails (the request is small and the send buffer empty).
  const std::int64_t sent = socket_.Send(request_.data(), request_.size());
  if (sent != static_cast<std::int64_t>(request_.size())) {
    // A partial send leaves no socket error behind, so a buffer-space error is set for
    // FailWithSocketError to report. A negative result keeps the send's own error.
    if (sent >= 0) net::SetLastError(net::kWSAENOBUFS);
    FailWithSocketError();
  }
}

void CommHttp::ReceiveResponse() {
  char buffer[kReceiveChunkBytes];
  for (;;) {
    const std::uint32_t before_wait = ticks_();
    const int ready = socket_.Wait(net::kReadable, WaitLimitMicroseconds(remaining_));
    if (ready <= 0) return FailWithSocketError();  // failed, or the wait ran out
    const std::uint32_t after_wait = ticks_();

    const std::int64_t n = socket_.Recv(buffer, sizeof buffer);
    if (n < 0) return FailWithSocketError();
    // A clean close is the only successful way out of this loop. The socket stays open, so Execute
    // goes on to Close and CheckStatus.
    if (n == 0) return;  // the server closed: the normal end
    // The min keeps the room at zero instead of wrapping when the response already passes a
    // lowered max_response_bytes_. For example, with a bound of 100 and 98 bytes held, a 3-byte
    // read fails.
    if (static_cast<std::size_t>(n) > max_response_bytes_ - std::min(max_response_bytes_, response_.size()))
      return FailWith(kResponseTooLargeText);
    // Only the new bytes (and the three before them) can complete the head.
    const std::size_t searched = response_.size() < 3 ? 0 : response_.size() - 3;
    response_.append(buffer, static_cast<std::size_t>(n));
    if (!head_seen_) GrantAnnouncedLength(searched);

    // Only the wait counts against the budget, not the recv or the head parsing. The elapsed time
    // is also summed so that a later grant can subtract what was already spent.
    const TimeValue elapsed = ElapsedBetween(before_wait, after_wait);
    if (IsExhausted(elapsed, remaining_)) return FailWith(kTimeOutText);
    remaining_ = Reduce(remaining_, elapsed);
    spent_receiving_ = FromMicroseconds(ToMicroseconds(spent_receiving_) + ToMicroseconds(elapsed));
  }
}

void CommHttp::GrantAnnouncedLength(std::size_t from) {
  const std::size_t blank = response_.find("\r\n\r\n", from);
  if (blank == std::string::npos) return;
  head_seen_ = true;
  const std::optional<std::uint64_t> length =
      ContentLength(std::string_view(response_).substr(0, blank));
  if (!length) return;
  // Never more than the response may hold.
  const std::uint64_t bytes = std::min<std::uint64_t>(blank + 4 + *length, kMaxResponseBytes);
  const std::int64_t granted_us = static_cast<std::int64_t>(kestra::http::TotalBudgetMs(bytes)) * 1000 -
                                  ToMicroseconds(spent_receiving_);
  if (granted_us > ToMicroseconds(remaining_)) remaining_ = FromMicroseconds(granted_us);
}

void CommHttp::Close() { socket_.Close(); }

void CommHttp::CheckStatus() {
  ResponseReading reading = ReadResponse(response_);
  ok_ = reading.ok;
  body_ = std::move(reading.body);
  if (!ok_ && !reading.error.empty()) error_ = std::move(reading.error);
}

ResponseReading ReadResponse(std::string_view response) {
  ResponseReading reading;
  const std::size_t newline = response.find('\n');
  // "200 OK" anywhere on the first line (anywhere at all without a line end).
  if (response.rfind("200 OK", newline) == std::string_view::npos) {
    const std::size_t space = response.find(' ');
    // No space, no line end, or nothing after the space leaves ok false with an empty error, and
    // CheckStatus then keeps error_ as it was.
    if (space == std::string_view::npos || newline == std::string_view::npos || space + 1 >= newline)
      return reading;
    // The status line from its first space, without the line end.
    std::size_t end = newline;
    if (response[end - 1] == '\r') --end;
    reading.error = response.substr(space, std::min(end - space, kMaxStatusErrorBytes));
    return reading;
  }

  // Only CRLF CRLF ends the head here. A response without it is accepted with an empty body.
  const std::size_t blank = response.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    reading.ok = true;  // accepted, with nothing after the headers
    return reading;
  }
  const std::string_view headers = response.substr(0, blank);
  std::string_view body = response.substr(blank + 4);

  std::string joined;
  // Chunked framing is removed before gzip, because the chunks carry the encoded body.
  if (IsChunked(headers)) {
    if (!DecodeChunked(body, joined)) {
      reading.error = kBadChunkedBodyText;
      return reading;
    }
    body = joined;
  }
  // GunzipBody passes through data without the gzip magic bytes, so a body announced as gzip but
  // sent plain still succeeds.
  if (headers.find("Content-Encoding: gzip") == std::string_view::npos) {
    reading.body.assign(body);
  } else if (!GunzipBody(body, reading.body)) {
    reading.body.clear();
    reading.error = kBadGzipBodyText;
    return reading;
  }
  reading.ok = true;
  return reading;
}

}  // namespace NetModel
