/*
 * Turns lines from the downloader core into a map of each key's latest value, and that map into a
 * DownloaderStatus. ParseReplyLine keeps only lines that hold both tags and a separator. The
 * numeric readers yield a number or nullopt, ClassifyError maps an error name to a class, and
 * InterpretReplies applies them field by field. A field whose key is absent, or whose value does
 * not parse, keeps its previous value, so the status carries over from one poll to the next.
 */
#include "updater/downloader_control/reply_parser.h"

#include <array>
#include <charconv>
#include <cmath>

#include "shared/protocol/protocol.h"

namespace kestra::dlctl {
namespace {

namespace proto = kestra::protocol;

constexpr std::string_view kBlanks = " \t\r\n";

// Empty or all-blank text gives an empty view; otherwise the part between the first and last
// non-blank characters, so " 42 " followed by CR LF becomes "42".
std::string_view Trim(std::string_view text) {
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The keys InterpretReplies reads.
constexpr std::array<std::string_view, 14> kKnownKeys = {
    proto::kKeyP2PState,         proto::kKeyErrorCode,       proto::kKeyDownloadBandWidth,
    proto::kKeyUploadBandWidth,  proto::kKeyVerifyPercentage, proto::kKeyPercentage,
    proto::kKeyPercentageDownloaded, proto::kKeyTotalByte,   proto::kKeyIncompleteByte,
    proto::kKeyFileName,         proto::kKeyError,           proto::kKeyErrorFile,
    proto::kKeyCurUpdatePercentage, proto::kKeyWrittenPrefix};

// A linear scan over the known keys; these are still admitted when the map has reached its size
// cap.
bool IsKnownKey(std::string_view key) {
  for (std::string_view known : kKnownKeys) {
    if (known == key) return true;
  }
  return false;
}

const std::string* Lookup(const ReplyMap& replies, const char* key) {
  auto it = replies.find(key);
  return it == replies.end() ? nullptr : &it->second;
}

// A missing key or a value the reader rejects leaves the field unchanged.
template <typename T, typename Reader>
void ReadInto(const ReplyMap& replies, const char* key, T& field, Reader reader) {
  if (const std::string* value = Lookup(replies, key)) {
    if (auto number = reader(*value)) field = *number;
  }
}

// Removes a single leading plus only, so "++5" still fails to parse.
std::string_view SkipPlus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return text;
}

}  // namespace

// Only the text after the first close tag is used; key and value split at the first separator, so
// the value may itself contain separators.
void ParseReplyLine(std::string_view line, ReplyMap& replies) {
  std::size_t open = line.find(proto::kTagOpen);
  std::size_t close = line.find(proto::kTagClose);
  if (open == std::string_view::npos || close == std::string_view::npos) return;
  std::string_view rest = Trim(line.substr(close + 1));
  std::size_t equals = rest.find(proto::kKeyValueSeparator);
  if (equals == std::string_view::npos) return;
  std::string key(Trim(rest.substr(0, equals)));
  std::string_view value = Trim(rest.substr(equals + 1));
  auto it = replies.find(key);
  // An existing key is overwritten in place, so repeated keys never grow the map.
  if (it != replies.end()) {
    it->second.assign(value);
    return;
  }
  // Once the map holds kMaxReplyKeys entries, new unknown keys are dropped, but keys that
  // InterpretReplies reads are still added.
  if (!IsKnownKey(key) && replies.size() >= kMaxReplyKeys) return;
  replies.emplace(std::move(key), std::string(value));
}

std::optional<std::int32_t> ReadInt32(std::string_view text) {
  text = Trim(text);
  std::string_view digits = SkipPlus(text);
  // A plus followed by a minus, as in "+-5", is rejected; a plain "-5" still reads as -5, because
  // from_chars accepts a leading minus for signed types.
  if (digits.size() != text.size() && !digits.empty() && digits.front() == '-') return std::nullopt;
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  // Values outside the int32 range fail as out of range; only a leading number is needed, so
  // "12kB" reads as 12.
  if (error != std::errc() || end == digits.data()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> ReadUInt64(std::string_view text) {
  text = SkipPlus(Trim(text));
  std::uint64_t value = 0;
  // from_chars for an unsigned type rejects a minus sign, so "-5" and "+-5" both give nullopt.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::optional<float> ReadFloat(std::string_view text) {
  text = Trim(text);
  std::string_view digits = SkipPlus(text);
  if (digits.size() != text.size() && !digits.empty() && digits.front() == '-') return std::nullopt;
  float value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                      std::chars_format::general);
  // Overflow is reported as out of range, while "inf" and "nan" do parse but then fail isfinite.
  if (error != std::errc() || end == digits.data() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int32_t> ClassifyError(std::string_view value,
                                          std::uint64_t incomplete_bytes,
                                          const std::string& target_dir,
                                          const FreeSpaceFunction& free_space) {
  // WriteFile means disk full only when the free space is known and below the missing bytes:
  // 1,500,000 free against 2,000,000 missing gives kDiskFull, while 2,500,000 free or an unknown
  // figure gives kWriteFileError.
  if (value == proto::kErrWriteFile) {
    std::optional<std::uint64_t> space;
    if (free_space) space = free_space(target_dir);
    if (!space || *space >= incomplete_bytes) return kWriteFileError;
    return kDiskFull;
  }
  if (value == proto::kErrOpenFile) return kOpenFileError;
  if (value == proto::kErrSetFileSize) return kSetFileSizeError;
  if (value == proto::kErrReadSeed) return kReadSeedError;
  if (value == proto::kErrDownloadTorrent) return kDownloadTorrentError;
  if (value == proto::kErrDownloadSeed) return kDownloadSeedError;
  if (value == proto::kErrNoProgress) return kNetworkError;
  // An unknown error name gives nullopt, so InterpretReplies keeps the previous class.
  return std::nullopt;
}

void InterpretReplies(const ReplyMap& replies, DownloaderStatus& status, bool& ask_file_name,
                      const std::string& target_dir, const FreeSpaceFunction& free_space) {
  ReadInto(replies, proto::kKeyP2PState, status.state, ReadInt32);
  ReadInto(replies, proto::kKeyErrorCode, status.error_code, ReadInt32);
  ReadInto(replies, proto::kKeyDownloadBandWidth, status.download_rate, ReadFloat);
  ReadInto(replies, proto::kKeyUploadBandWidth, status.upload_rate, ReadFloat);
  ReadInto(replies, proto::kKeyVerifyPercentage, status.verify_percentage, ReadFloat);
  ReadInto(replies, proto::kKeyPercentage, status.percentage, ReadFloat);
  ReadInto(replies, proto::kKeyPercentageDownloaded, status.percentage_downloaded, ReadFloat);
  ReadInto(replies, proto::kKeyTotalByte, status.total_bytes, ReadUInt64);
  ReadInto(replies, proto::kKeyIncompleteByte, status.incomplete_bytes, ReadUInt64);
  // Set only by a value that parses and never cleared, so it stays empty for a core that does not
  // report the key.
  if (const std::string* prefix = Lookup(replies, proto::kKeyWrittenPrefix)) {
    if (auto bytes = ReadUInt64(*prefix)) status.written_prefix = *bytes;
  }
  // The kNoFileName placeholder is ignored, which leaves ask_file_name set so the next poll asks
  // again.
  if (const std::string* name = Lookup(replies, proto::kKeyFileName); name && *name != proto::kNoFileName) {
    status.file_name = *name;
    ask_file_name = false;
  }
  // IncompleteByte is read above this point, so the disk-full check compares against this read's
  // missing bytes.
  if (const std::string* error = Lookup(replies, proto::kKeyError)) {
    if (auto error_class =
            ClassifyError(*error, status.incomplete_bytes, target_dir, free_space)) {
      status.error_class = *error_class;
    }
  }
  // ErrorFile is copied as received, without any parsing.
  if (const std::string* file = Lookup(replies, proto::kKeyErrorFile)) status.error_file = *file;
}

}  // namespace kestra::dlctl
