/*
 * Parses an HTTP answer for the requester. ParseResponseHead turns head text into a ResponseHead,
 * rejecting malformed status lines and conflicting framing fields. HttpResponseParser takes
 * received bytes through head, body and done states: Feed stops at kHeadDone, the caller then
 * calls BeginBody to pick the framing (chunked, Content-Length or until close), feeds again, and
 * calls FeedEnd when the connection closes. Body bytes go to a sink as they are decoded.
 * RangeWindow maps each run of body bytes onto the requested byte range.
 */
#include "downloader/net/http_response.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "downloader/net/net_limits.h"

namespace zelt {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Decimal digits only, no sign, no overflow.
std::optional<std::uint64_t> ParseDecimal(std::string_view s) {
  // More than 19 digits is refused up front: 19 nines stay below 2^64, so the loop cannot
  // overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// A token list field contains the token (case-insensitive, comma-separated).
bool HasToken(std::string_view value, std::string_view token) {
  // Example: value "keep-alive, Close" with token "close" checks "keep-alive", then "Close", and
  // matches.
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = Trim(value.substr(0, comma));
    if (EqualNoCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  value = Trim(value);
  if (value.size() < 6 || !EqualNoCase(value.substr(0, 6), "bytes ")) return std::nullopt;
  value.remove_prefix(6);
  value = Trim(value);
  std::size_t dash = value.find('-');
  std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  auto first = ParseDecimal(value.substr(0, dash));
  auto last = ParseDecimal(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    auto t = ParseDecimal(total);
    if (!t || *t <= *last) return std::nullopt;
    range.total = *t;
  }
  return range;
}

// Skips the status line and returns the trimmed value of the first matching field; an absent field
// and an empty value both give an empty string.
std::string ResponseHead::Field(std::string_view name) const {
  std::string_view rest(text);
  std::size_t eol = rest.find('\n');
  if (eol == std::string_view::npos) return {};
  rest.remove_prefix(eol + 1);
  while (!rest.empty()) {
    eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (EqualNoCase(Trim(line.substr(0, colon)), name)) return std::string(Trim(line.substr(colon + 1)));
  }
  return {};
}

bool ParseResponseHead(std::string_view text, ResponseHead& head, std::string& why) {
  head = ResponseHead();
  head.text = std::string(text);
  std::size_t eol = text.find('\n');
  std::string_view status_line = Trim(text.substr(0, eol));
  // "HTTP/1.1 200" is exactly 12 characters, the shortest status line accepted.
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") {
    why = "bad status line";
    return false;
  }
  head.http10 = status_line.substr(0, 8) == "HTTP/1.0";
  std::size_t space = status_line.find(' ');
  // At least three characters must follow the first space to hold the code.
  if (space == std::string_view::npos || space + 4 > status_line.size()) {
    why = "bad status line";
    return false;
  }
  head.status = std::string(status_line.substr(space + 1, 3));
  for (char c : head.status) {
    if (c < '0' || c > '9') {
      why = "bad status code";
      return false;
    }
  }
  // The code must end the line or be followed by a space, so "HTTP/1.1 2000" fails.
  if (space + 4 < status_line.size() && status_line[space + 4] != ' ') {
    why = "bad status code";
    return false;
  }
  // Three checked digits, so stoi cannot throw here.
  head.code = std::stoi(head.status);
  if (head.code < 100) {
    why = "bad status code";
    return false;
  }

  std::string_view rest = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  while (!rest.empty()) {
    eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    // A blank line ends the head; any bytes after it are not read.
    if (Trim(line).empty()) break;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      why = "bad header field";
      return false;
    }
    std::string_view name = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualNoCase(name, "Content-Length")) {
      auto n = ParseDecimal(value);
      // A repeated Content-Length is allowed only with the same value, so the body length is never
      // ambiguous.
      if (!n || (head.content_length && *head.content_length != *n)) {
        why = "bad Content-Length";
        return false;
      }
      head.content_length = n;
    } else if (EqualNoCase(name, "Transfer-Encoding")) {
      if (HasToken(value, "chunked")) head.chunked = true;
    } else if (EqualNoCase(name, "Connection")) {
      if (HasToken(value, "close")) head.connection_close = true;
      if (HasToken(value, "keep-alive")) head.keep_alive = true;
    } else if (EqualNoCase(name, "Location")) {
      // The first Location wins.
      if (head.location.empty()) head.location = std::string(value);
    } else if (EqualNoCase(name, "Content-Range")) {
      if (head.has_content_range) {
        why = "repeated Content-Range";
        return false;
      }
      head.has_content_range = true;
      // An unparseable value still sets has_content_range, leaving content_range empty, so a
      // present-but-bad range can be told from an absent one.
      head.content_range = ParseContentRange(value);
    }
  }
  return true;
}

void HttpResponseParser::Reset() { *this = HttpResponseParser(); }

// Only the first error is kept; later failures leave state and text unchanged.
void HttpResponseParser::Fail(std::string why) {
  if (state_ == State::kError) return;
  state_ = State::kError;
  error_ = std::move(why);
}

// Returns how many bytes were consumed, which may be fewer than size: with Content-Length 100 and
// 150 bytes fed, 100 are taken, the state becomes kDone and the other 50 stay with the caller. A
// sink refusal counts the refused piece as consumed.
std::size_t HttpResponseParser::Feed(const char* data, std::size_t size, const BodySink& sink) {
  std::size_t used = 0;
  while (used < size) {
    switch (state_) {
      case State::kHead:
        used += FeedHead(data + used, size - used);
        break;
      case State::kBody:
        if (mode_ == Mode::kChunked) {
          used += FeedChunked(data + used, size - used, sink);
        } else {
          std::size_t take = size - used;
          if (mode_ == Mode::kLength) take = static_cast<std::size_t>(std::min<std::uint64_t>(take, remaining_));
          if (!Deliver(data + used, take, sink)) return used + take;
          used += take;
          if (mode_ == Mode::kLength) {
            remaining_ -= take;
            if (remaining_ == 0) state_ = State::kDone;
          }
        }
        break;
      case State::kHeadDone:
      case State::kDone:
      case State::kError:
        return used;
    }
  }
  return used;
}

// Bytes are taken one at a time, so nothing past the head's end is consumed and the rest of the
// buffer stays for the body.
std::size_t HttpResponseParser::FeedHead(const char* data, std::size_t size) {
  // Take bytes up to and including the first "\n\n" or "\n\r\n" end.
  std::size_t used = 0;
  while (used < size) {
    char c = data[used++];
    buffer_.push_back(c);
    // The limit applies to each head, since the buffer is cleared after every parsed one.
    if (buffer_.size() > kMaxHttpHeaderBytes) {
      Fail("response header too long");
      return used;
    }
    if (c != '\n') continue;
    std::size_t n = buffer_.size();
    bool end = (n >= 2 && buffer_[n - 2] == '\n') ||
               (n >= 3 && buffer_[n - 2] == '\r' && buffer_[n - 3] == '\n');
    if (!end) continue;
    if (buffer_.size() <= 2) {  // empty lines before the status line
      buffer_.clear();
      continue;
    }
    std::string why;
    if (!ParseResponseHead(buffer_, head_, why)) {
      Fail(why);
      return used;
    }
    buffer_.clear();
    // Interim answers (100 Continue and friends) come before the real one.
    if (head_.code >= 100 && head_.code < 200 && head_.code != 101) {
      // Caps how many interim heads may come before the final one.
      if (++interim_ > kMaxHttpInterimResponses) {
        Fail("too many interim responses");
        return used;
      }
      continue;
    }
    state_ = State::kHeadDone;
    return used;
  }
  return used;
}

// Does nothing unless a head has just finished, so a second call cannot reset a body already in
// progress.
void HttpResponseParser::BeginBody(bool has_body) {
  if (state_ != State::kHeadDone) return;
  if (!has_body) {
    state_ = State::kDone;
    return;
  }
  // Chunked framing takes precedence over Content-Length; with neither, the body runs until the
  // connection closes.
  if (head_.chunked) {
    mode_ = Mode::kChunked;
    chunked_ = kestra::codec::ChunkedDecoder(FramingRules());
  } else if (head_.content_length) {
    mode_ = Mode::kLength;
    remaining_ = *head_.content_length;
  } else {
    mode_ = Mode::kUntilClose;
  }
  state_ = State::kBody;
  // Content-Length 0 finishes at once, so no read waits for a body.
  if (mode_ == Mode::kLength && remaining_ == 0) state_ = State::kDone;
}

bool HttpResponseParser::Deliver(const char* data, std::size_t size, const BodySink& sink) {
  if (size == 0) return true;
  // Bytes are counted before the sink sees them, so a refused piece is still included in
  // body_bytes_.
  body_bytes_ += size;
  if (sink && !sink(data, size)) {
    stopped_by_sink_ = true;
    Fail("stopped by sink");
    return false;
  }
  return true;
}

// Hex size lines are limited to 8 digits and trailers to the head size limit.
kestra::codec::ChunkedRules HttpResponseParser::FramingRules() {
  kestra::codec::ChunkedRules rules;
  rules.max_size_line = kMaxHttpChunkLine;
  rules.max_size_digits = 8;
  rules.tolerant = true;
  rules.read_trailer = true;
  rules.max_trailer = kMaxHttpHeaderBytes;
  return rules;
}

std::size_t HttpResponseParser::FeedChunked(const char* data, std::size_t size, const BodySink& sink) {
  const std::size_t used =
      chunked_.Feed(data, size, [&](const char* body, std::size_t length) { return Deliver(body, length, sink); });
  // The decoder's end or error is mirrored into the parser's own state, which is what Feed and the
  // caller check.
  if (chunked_.state() == kestra::codec::ChunkedDecoder::State::kDone) state_ = State::kDone;
  if (chunked_.state() == kestra::codec::ChunkedDecoder::State::kError) Fail(chunked_.error());
  return used;
}

// A close is the normal end only for an until-close body; a close during the head or a framed body
// is an error, and after kDone it changes nothing.
void HttpResponseParser::FeedEnd() {
  if (state_ == State::kBody && mode_ == Mode::kUntilClose) {
    state_ = State::kDone;
    return;
  }
  if (state_ == State::kHead || state_ == State::kBody) Fail("connection closed");
}

// Example: first_ 100, last_ 199, next_ 50, size 100 gives begin 50 and end 150, so skip 50,
// length 50 and file_offset 100. next_ always advances by size, even when nothing falls inside the
// range.
RangeWindow::Slice RangeWindow::Take(std::size_t size) {
  Slice s;
  std::uint64_t begin = next_;
  std::uint64_t end = next_ + size;  // exclusive
  next_ = end;
  std::uint64_t lo = std::max(begin, first_);
  // last_ at its maximum marks an open-ended range; it is tested first because adding 1 to it
  // would wrap to zero.
  std::uint64_t hi = last_ == std::numeric_limits<std::uint64_t>::max() ? end : std::min(end, last_ + 1);
  if (lo >= hi) return s;
  s.skip = static_cast<std::size_t>(lo - begin);
  s.length = static_cast<std::size_t>(hi - lo);
  s.file_offset = lo;
  return s;
}

}  // namespace zelt
