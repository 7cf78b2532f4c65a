/*
 * Reads and writes the signed release manifest text. ReadManifest walks the text one line at a
 * time through Lines, checking each fixed field in its set order with Field, Decimal,
 * IsManifestPath and FromHex. It then gathers "file" lines until a "signature" line, which must
 * close the text. ManifestBody writes the same fields in the same order, and SignedManifest
 * appends the signature line over exactly those bytes. The helpers in the unnamed namespace are
 * used only here.
 */
#include "shared/signing/release_manifest.h"

#include <limits>
#include <set>

namespace kestra::signing {
namespace {

constexpr std::string_view kHeader = "kestra-manifest 1";
// A decimal longer than this overflows 63 bits.
constexpr std::size_t kMaxDigits = 18;

// Lines of the text, one at a time; each must end with "\n".
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // Yields a line without its "\n" and moves past it; a trailing fragment with no newline is never
  // yielded, so done() stays false when one is left.
  bool Next(std::string_view& line) {
    const std::size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) return false;
    line = text_.substr(at_, end - at_);
    at_ = end + 1;
    return true;
  }
  // Start of the line Next would yield, which lets the caller cut the text just before a line.
  std::size_t offset() const { return at_; }
  bool done() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

bool Decimal(std::string_view text, std::uint64_t& value) {
  // Refuses empty text, more than 18 digits and leading zeros ("007" fails, "0" passes); 18 nines
  // stay below 2^63, so the later cast to int64_t stays non-negative.
  if (text.empty() || text.size() > kMaxDigits || (text.size() > 1 && text[0] == '0')) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// "KEY VALUE": the value, when line begins with key and one blank.
bool Field(std::string_view line, std::string_view key, std::string_view& value) {
  // A bare key ("size") fails, but "size " passes with an empty value, which the caller's own
  // check must refuse.
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ')
    return false;
  value = line.substr(key.size() + 1);
  return true;
}

// Splits "A B C" at single blanks into exactly n words.
bool Words(std::string_view text, std::size_t n, std::vector<std::string_view>& words) {
  words.clear();
  std::size_t start = 0;
  // Cuts n-1 words at blanks and keeps the rest as the last word; with n=3, "a  b c" gives "a", ""
  // and "b c", and the check below refuses it.
  while (words.size() + 1 < n) {
    const std::size_t blank = text.find(' ', start);
    if (blank == std::string_view::npos) return false;
    words.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
  words.push_back(text.substr(start));
  for (std::string_view w : words)
    if (w.empty() || w.find(' ') != std::string_view::npos) return false;
  return true;
}

// Only error is set, so manifest, signed_text and signature keep their defaults.
ManifestRead Fail(ManifestError error) {
  ManifestRead read;
  read.error = error;
  return read;
}

}  // namespace

// Linear search returning the first match; ReadManifest lets no path appear twice.
const ManifestFile* ReleaseManifest::Find(std::string_view file_path) const {
  for (const ManifestFile& file : files)
    if (file.path == file_path) return &file;
  return nullptr;
}

std::string_view ManifestErrorText(ManifestError error) {
  switch (error) {
    case ManifestError::None: return "ok";
    case ManifestError::TooLarge: return "manifest too large";
    case ManifestError::BadHeader: return "not a manifest";
    case ManifestError::BadLine: return "manifest line missing or out of order";
    case ManifestError::BadNumber: return "bad number in manifest";
    case ManifestError::BadPath: return "bad path in manifest";
    case ManifestError::BadDigest: return "bad SHA-256 in manifest";
    case ManifestError::TooManyFiles: return "too many files in manifest";
    case ManifestError::DuplicateFile: return "file named twice in manifest";
    case ManifestError::BadSignature: return "bad signature line in manifest";
  }
  // Reached only for a value outside the listed enumerators.
  return "manifest error";
}

bool IsManifestPath(std::string_view path) {
  // "/" alone is too short; every byte must be above 0x20 and not 0x7F, so bytes of 0x80 and up
  // pass.
  if (path.size() < 2 || path.size() > kMaxManifestPathBytes || path[0] != '/') return false;
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

ManifestRead ReadManifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes) return Fail(ManifestError::TooLarge);
  Lines lines(text);
  std::string_view line;
  if (!lines.Next(line) || line != kHeader) return Fail(ManifestError::BadHeader);

  ManifestRead read;
  ReleaseManifest& m = read.manifest;
  std::string_view value;
  std::uint64_t number = 0;

  if (!lines.Next(line) || !Field(line, "path", value)) return Fail(ManifestError::BadLine);
  if (!IsManifestPath(value)) return Fail(ManifestError::BadPath);
  m.path = value;
  // The key is chosen by which field the pointer names, so "published" must come before "expires".
  for (std::int64_t* time : {&m.published_ms, &m.expires_ms}) {
    if (!lines.Next(line) || !Field(line, time == &m.published_ms ? "published" : "expires", value))
      return Fail(ManifestError::BadLine);
    if (!Decimal(value, number)) return Fail(ManifestError::BadNumber);
    *time = static_cast<std::int64_t>(number);
  }
  if (!lines.Next(line) || !Field(line, "size", value)) return Fail(ManifestError::BadLine);
  if (!Decimal(value, m.size)) return Fail(ManifestError::BadNumber);
  if (!lines.Next(line) || !Field(line, "sha256", value)) return Fail(ManifestError::BadLine);
  auto digest = FromHex<32>(value);
  if (!digest) return Fail(ManifestError::BadDigest);
  m.sha256 = *digest;

  std::set<std::string_view> seen;
  std::vector<std::string_view> words;
  for (;;) {
    // Taken before Next, so signed_text can end exactly where the signature line begins.
    const std::size_t line_start = lines.offset();
    // Text that runs out before a signature line is refused.
    if (!lines.Next(line)) return Fail(ManifestError::BadLine);
    if (Field(line, "signature", value)) {
      auto signature = FromHex<64>(value);
      // The signature line must end the text; any byte after it fails done().
      if (!signature || !lines.done()) return Fail(ManifestError::BadSignature);
      read.signature = *signature;
      // Copied, so signed_text stays valid after the caller's text is gone.
      read.signed_text = std::string(text.substr(0, line_start));
      return read;
    }
    if (!Field(line, "file", value) || !Words(value, 3, words)) return Fail(ManifestError::BadLine);
    // Checked before adding, so exactly kMaxManifestFiles entries are still accepted.
    if (m.files.size() >= kMaxManifestFiles) return Fail(ManifestError::TooManyFiles);
    ManifestFile file;
    if (!IsManifestPath(words[0])) return Fail(ManifestError::BadPath);
    // The set holds views into text, which outlives this loop.
    if (!seen.insert(words[0]).second) return Fail(ManifestError::DuplicateFile);
    file.path = words[0];
    if (!Decimal(words[1], file.size)) return Fail(ManifestError::BadNumber);
    auto file_digest = FromHex<32>(words[2]);
    if (!file_digest) return Fail(ManifestError::BadDigest);
    file.sha256 = *file_digest;
    m.files.push_back(std::move(file));
  }
}

std::string ManifestBody(const ReleaseManifest& m) {
  std::string text(kHeader);
  text += "\npath " + m.path + "\npublished " + std::to_string(m.published_ms) + "\nexpires " +
          std::to_string(m.expires_ms) + "\nsize " + std::to_string(m.size) + "\nsha256 " + ToHex(m.sha256) +
          "\n";
  for (const ManifestFile& file : m.files)
    text += "file " + file.path + " " + std::to_string(file.size) + " " + ToHex(file.sha256) + "\n";
  return text;
}

std::string SignedManifest(const ReleaseManifest& manifest, const PrivateKey& key) {
  std::string body = ManifestBody(manifest);
  std::optional<Signature> signature = key.Sign(body);
  // An empty string tells failure, since every body begins with the header.
  if (!signature) return {};
  return body + "signature " + ToHex(*signature) + "\n";
}

}  // namespace kestra::signing
