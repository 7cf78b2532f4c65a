/*
 * Decodes a chunked body as a state machine that keeps its place between Feed calls. Feed hands
 * data bytes straight to the sink and passes every framing byte to the part being read. Size lines
 * collect in line_ for OnSizeLine, the line end after each chunk goes to OnDataEndByte, and
 * trailer lines are counted and dropped until an empty one. Fail keeps only the first reason, and
 * once state_ leaves kBody, Feed consumes nothing more.
 */
#include "shared/codec/chunked_body.h"

#include <algorithm>
#include <string_view>

#include "shared/codec/hex.h"

namespace kestra::codec {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipLeading(std::string_view text, bool (*skip)(char)) {
  while (!text.empty() && skip(text.front())) text.remove_prefix(1);
  return text;
}

// Blanks, and the CRs a tolerant reader drops with them.
bool IsBlankOrCr(char c) { return IsBlank(c) || c == '\r'; }

bool IsEmptyLine(std::string_view line) { return SkipLeading(line, IsBlankOrCr).empty(); }

}  // namespace

void ChunkedDecoder::Fail(const char* why) {
  if (state_ == State::kError) return;
  state_ = State::kError;
  error_ = why;
}

bool ChunkedDecoder::TakeLineByte(char c) {
  // Strict mode ends a line only at an LF right after a CR, and strips that CR. Tolerant mode ends
  // at any LF and keeps a CR, which the later skipping drops.
  if (c == '\n' && (rules_.tolerant || (!line_.empty() && line_.back() == '\r'))) {
    if (!rules_.tolerant) line_.pop_back();
    return true;
  }
  line_.push_back(c);
  return false;
}

void ChunkedDecoder::OnSizeLine() {
  std::string_view rest = line_;
  if (rules_.tolerant) rest = SkipLeading(rest, IsBlank);
  const HexNumber size = ReadHex(rest);
  rest.remove_prefix(size.digits);
  // Tolerant lines keep their CR, so it is skipped here too; "1a \r" reads 26 with nothing left
  // over.
  rest = SkipLeading(rest, rules_.tolerant ? IsBlankOrCr : IsBlank);
  // A size with no digits or too many fails, as does anything after the digits other than an
  // extension.
  if (size.digits == 0 || (rules_.max_size_digits != 0 && size.digits > rules_.max_size_digits) ||
      (!rest.empty() && rest.front() != ';')) {
    Fail("bad chunk size");
    return;
  }
  // Written as a subtraction so a saturated size cannot overflow a sum. Each accepted chunk still
  // fits under max_body, so body_bytes_ stays within it.
  if (size.value > rules_.max_body - body_bytes_) {
    Fail("chunked body too large");
    return;
  }
  line_.clear();
  remaining_ = size.value;
  // Size 0 is the last chunk, and the body ends here unless trailer fields are to be read.
  if (remaining_ != 0) {
    part_ = Part::kData;
  } else if (rules_.read_trailer) {
    part_ = Part::kTrailer;
    trailer_bytes_ = 0;
  } else {
    state_ = State::kDone;
  }
}

void ChunkedDecoder::OnDataEndByte(char c) {
  // The line end after a chunk's data.
  if (c == '\r' && line_.empty()) {
    line_.push_back(c);
  } else if (c == '\n' && (rules_.tolerant || !line_.empty())) {
    line_.clear();
    part_ = Part::kSizeLine;
  } else {
    Fail("bad chunk end");
  }
}

void ChunkedDecoder::OnTrailerLine() {
  // Trailer fields are not used; an empty line ends the body.
  const bool empty = IsEmptyLine(line_);
  line_.clear();
  if (empty) state_ = State::kDone;
}

std::size_t ChunkedDecoder::Feed(const char* data, std::size_t size, const Sink& sink) {
  std::size_t used = 0;
  while (used < size && state_ == State::kBody) {
    if (part_ == Part::kData) {
      // The data goes to the sink in one run per loop, as much as both the chunk and the input
      // still hold.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size - used, remaining_));
      body_bytes_ += take;
      const bool accepted = !sink || sink(data + used, take);
      used += take;
      if (!accepted) {
        Fail("stopped by sink");
        return used;
      }
      remaining_ -= take;
      if (remaining_ == 0) part_ = Part::kDataEnd;
      continue;
    }
    const char c = data[used++];
    switch (part_) {
      case Part::kSizeLine:
        if (TakeLineByte(c)) {
          OnSizeLine();
        } else if (line_.size() > rules_.max_size_line) {
          Fail("chunk size line too long");
        }
        break;
      case Part::kDataEnd:
        OnDataEndByte(c);
        break;
      case Part::kTrailer:
        // Every trailer byte counts, line ends included, and the count runs across all trailer
        // lines.
        if (++trailer_bytes_ > rules_.max_trailer) {
          Fail("chunked trailer too long");
        } else if (TakeLineByte(c)) {
          OnTrailerLine();
        }
        break;
      case Part::kData:
        break;
    }
  }
  return used;
}

}  // namespace kestra::codec
