// The chunked transfer coding of HTTP/1.1 bodies, decoded as the bytes come:
// size lines in hex (extensions after ";" are ignored), each chunk's data,
// the last chunk of size 0, and optionally the trailer fields up to an empty
// line. Both programs decode chunked bodies with it: the core as it receives
// a download, the updater on the whole answer it holds.
//
// Every length is bounded by the rules: the size line, the digits of a size,
// the body in all, the trailer. Malformed framing ends in the error state
// with a short reason, never in a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace kestra::codec {

// What a reader accepts.
struct ChunkedRules {
  // The longest size line, extensions and the CR before its LF included.
  std::size_t max_size_line = 1024;
  // The most hex digits of a size, leading zeros included; 0: any number
  // (the value is bounded by max_body).
  std::size_t max_size_digits = 0;
  // The most body bytes in all.
  std::uint64_t max_body = std::numeric_limits<std::uint64_t>::max();
  // Tolerant of what servers send: a LF alone ends a line, blanks may stand
  // before a size and blanks or CRs after it, and a chunk's data may end
  // with a LF alone. Otherwise every line ends with CR LF and a size begins
  // its line.
  bool tolerant = false;
  // The body ends at the empty line after the trailer fields, which take at
  // most max_trailer bytes. Otherwise it ends with the last chunk's size line
  // and nothing after it is read.
  bool read_trailer = false;
  std::size_t max_trailer = 64 * 1024;
};

class ChunkedDecoder {
 public:
  enum class State { kBody, kDone, kError };
  // Receives the body bytes; false stops the decoding (kError).
  using Sink = std::function<bool(const char* data, std::size_t size)>;

  explicit ChunkedDecoder(const ChunkedRules& rules) : rules_(rules) {}

  // Feeds bytes; returns how many were consumed. Consuming stops at the end
  // of the body (kDone; what follows belongs to no body of ours), at
  // malformed framing (kError), and when the sink refuses (kError; the
  // refused bytes count as consumed).
  std::size_t Feed(const char* data, std::size_t size, const Sink& sink);

  State state() const { return state_; }
  // Why the state is kError.
  const std::string& error() const { return error_; }
  // Body bytes given to the sink so far.
  std::uint64_t body_bytes() const { return body_bytes_; }

 private:
  enum class Part { kSizeLine, kData, kDataEnd, kTrailer };

  // Adds c to the line being read; true when c ended it (the line, without
  // its end, is then in line_).
  bool TakeLineByte(char c);
  void OnSizeLine();
  void OnDataEndByte(char c);
  void OnTrailerLine();
  void Fail(const char* why);

  ChunkedRules rules_;
  State state_ = State::kBody;
  Part part_ = Part::kSizeLine;
  std::string line_;
  std::uint64_t remaining_ = 0;  // of the current chunk's data
  std::size_t trailer_bytes_ = 0;
  std::uint64_t body_bytes_ = 0;
  std::string error_;
};

}  // namespace kestra::codec
