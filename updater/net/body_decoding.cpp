/*
 * Decodes HTTP response bodies that are already held whole in memory. GunzipBody inflates gzip
 * members with zlib. IsChunked and ContentLength scan a header block line by line, matching field
 * names without regard to case. DecodeChunked hands the framing to the shared chunked decoder.
 * Each decoder clears out first, leaves it empty on failure, and bounds it by max_out.
 */
#include "updater/net/body_decoding.h"

#include <zlib.h>

#include <climits>
#include <cstdint>

#include "shared/codec/chunked_body.h"

namespace NetModel {

namespace {

bool HasGzipMagic(std::string_view data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1F &&
         static_cast<unsigned char>(data[1]) == 0x8B;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}

// Tries every start position. An empty word matches at position 0, and a word longer than text
// never enters the loop.
bool ContainsNoCase(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
    if (StartsWithNoCase(text.substr(i), word)) return true;
  return false;
}

}  // namespace

bool GunzipBody(std::string_view in, std::string& out, std::size_t max_out) {
  out.clear();
  if (!HasGzipMagic(in)) {
    if (in.size() > max_out) return false;
    out.assign(in);
    return true;
  }
  // zlib's avail_in is a uInt, so a larger input could not be handed over in one call.
  if (in.size() > UINT_MAX) return false;

  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of a zlib
  // one.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;  // gzip only
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());

  unsigned char buffer[16384];
  bool ok = false;
  for (;;) {
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = sizeof buffer - zs.avail_out;
    // Compares against the room left instead of adding to out.size(), so the check cannot
    // overflow. For example, with max_out 100 and 90 bytes held, a fill of 16 bytes is refused.
    if (got > max_out - out.size()) break;  // too large
    out.append(reinterpret_cast<const char*>(buffer), got);
    if (rc == Z_STREAM_END) {
      std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      // Another member follows directly. The reset keeps the input position, so inflation resumes
      // at the next member's header while out keeps growing.
      if (HasGzipMagic(rest)) {
        if (inflateReset(&zs) != Z_OK) break;
        continue;
      }
      ok = true;  // whatever follows the last member is ignored
      break;
    }
    if (rc != Z_OK) break;  // corrupt data, or the stream ended too early
  }
  inflateEnd(&zs);
  if (!ok) out.clear();
  return ok;
}

bool IsChunked(std::string_view headers) {
  std::size_t pos = 0;
  // The <= lets a last line without a CRLF be examined. After that line, pos = end + 2 passes the
  // size and ends the loop.
  while (pos <= headers.size()) {
    std::size_t end = headers.find("\r\n", pos);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(pos, end - pos);
    constexpr std::string_view kName = "transfer-encoding:";
    if (StartsWithNoCase(line, kName) && ContainsNoCase(line.substr(kName.size()), "chunked"))
      return true;
    pos = end + 2;
  }
  return false;
}

std::optional<std::uint64_t> ContentLength(std::string_view headers) {
  constexpr std::string_view kName = "content-length:";
  constexpr std::size_t kMaxDigits = 18;  // well inside 64 bits
  std::optional<std::uint64_t> found;
  std::size_t pos = 0;
  while (pos <= headers.size()) {
    std::size_t end = headers.find("\r\n", pos);
    if (end == std::string_view::npos) end = headers.size();
    std::string_view line = headers.substr(pos, end - pos);
    pos = end + 2;
    if (!StartsWithNoCase(line, kName)) continue;
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Blanks are trimmed before the digit check, so "Content-Length: 42 " gives 42, while "4 2" or
    // "-1" gives none.
    if (value.empty() || value.size() > kMaxDigits) return std::nullopt;
    std::uint64_t number = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Duplicate fields pass only when their values are equal, so 10 and 010 agree because both
    // parse to 10.
    if (found && *found != number) return std::nullopt;
    found = number;
  }
  return found;
}

bool DecodeChunked(std::string_view in, std::string& out, std::size_t max_out) {
  out.clear();
  // The whole body is here: the framing must be exact, and nothing after
  // the last chunk's size line is needed.
  kestra::codec::ChunkedRules rules;
  rules.max_size_line = kMaxChunkLineBytes + 1;  // and the CR of its end
  rules.max_body = max_out;
  kestra::codec::ChunkedDecoder decoder(rules);
  decoder.Feed(in.data(), in.size(), [&out](const char* data, std::size_t size) {
    out.append(data, size);
    return true;
  });
  // Only the decoder's done state counts. Input that stops inside a chunk or before the final
  // chunk leaves it short of kDone and fails.
  if (decoder.state() == kestra::codec::ChunkedDecoder::State::kDone) return true;
  out.clear();
  return false;
}

}  // namespace NetModel
