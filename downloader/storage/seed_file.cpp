/*
 * Reads and writes seed documents: an XML Root holding an Exist list of files, each with id, name,
 * size, MD5 and parts, and a NonExist list of names. ReadSeedFile reads the bytes under a size
 * limit, InflateSeed unpacks gzip members when present, and ParseSeedText validates the XML into a
 * SeedDocument, rejecting the whole document on any bad file, part or name. WriteSeedText and
 * GzipBytes produce the same format the other way. The decimal parsers and MD5 text helpers serve
 * both directions.
 */
#include "downloader/storage/seed_file.h"

#include <tinyxml2.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "downloader/storage/seed_limits.h"
#include "platform/file_name.h"
#include "platform/fs.h"
#include "shared/codec/hex.h"
#include "shared/signing/digest.h"

namespace zelt {
namespace {

using kestra::codec::HexDigitValue;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Digits only, no sign; a value above limit fails. value > (limit - digit) / 10 tests value * 10 +
// digit > limit without overflow: for limit 4294967295, value 429496729 takes digit 5 (quotient
// 429496729) but not 6 (quotient 429496728).
bool ParseDigits(std::string_view text, std::uint64_t limit, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

const char* Attr(const tinyxml2::XMLElement* element, const char* name) {
  return element->Attribute(name);
}

// Every child element from the first one of that name on, whatever the
// names of the later ones.
template <typename Fn>
bool ForEachFrom(const tinyxml2::XMLElement* parent, const char* first_name, Fn&& fn) {
  // A callback returning false stops the walk, and false is returned.
  for (const auto* e = parent->FirstChildElement(first_name); e != nullptr; e = e->NextSiblingElement()) {
    if (!fn(e)) return false;
  }
  return true;
}

bool ReadPart(const tinyxml2::XMLElement* e, PartEntry& part) {
  const char* id = Attr(e, "id");
  const char* start = Attr(e, "start");
  const char* length = Attr(e, "length");
  const char* md5 = Attr(e, "md5");
  // All four attributes are required; a part lacking one or holding a bad number fails its whole
  // file.
  if (id == nullptr || start == nullptr || length == nullptr || md5 == nullptr) return false;
  if (!ParseDecimalU32(id, part.id) || !ParseDecimalU32(start, part.start) ||
      !ParseDecimalU32(length, part.length)) {
    return false;
  }
  part.md5 = ParseMd5Text(md5);
  return true;
}

// The parts must cover [0, size) exactly, in ascending order, each non-empty,
// with distinct ids: anything else is a file that could never complete.
bool PartsTileFile(const FileEntry& file) {
  // 64 bits so the sum of 32-bit lengths cannot wrap. Example: size 10 with parts (start 0, length
  // 4) and (4, 6) tiles; (0, 4) then (5, 5) fails on start 5 != 4.
  std::uint64_t expected = 0;
  for (const PartEntry& part : file.parts) {
    if (part.length == 0 || part.start != expected) return false;
    expected += part.length;
    if (expected > file.size) return false;
  }
  if (expected != file.size) return false;
  // Duplicates are found by sorting a copy of the ids and looking for equal neighbours; the parts
  // keep the order they were read in.
  std::vector<std::uint32_t> ids;
  ids.reserve(file.parts.size());
  for (const PartEntry& part : file.parts) ids.push_back(part.id);
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

void AddFileElement(tinyxml2::XMLPrinter& out, const FileEntry& file) {
  out.OpenElement("File", true);
  out.PushAttribute("id", file.id);
  out.PushAttribute("name", file.name.c_str());
  out.PushAttribute("size", file.size);
  out.PushAttribute("md5", Md5Text(file.md5).c_str());
  for (const PartEntry& part : file.parts) {
    out.OpenElement("Part", true);
    out.PushAttribute("id", part.id);
    out.PushAttribute("start", part.start);
    out.PushAttribute("length", part.length);
    out.PushAttribute("md5", Md5Text(part.md5).c_str());
    out.CloseElement(true);
  }
  out.CloseElement(true);
}

}  // namespace

Md5Digest ParseMd5Text(std::string_view text) {
  char digits[32];
  // Text shorter than 32 characters is padded with NUL before the hex conversion; characters past
  // the 32nd are ignored.
  for (std::size_t i = 0; i < 32; ++i) digits[i] = i < text.size() ? text[i] : '\0';
  Md5Digest digest{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = HexDigitValue(digits[2 * i]);
    const int low = HexDigitValue(digits[2 * i + 1]);
    digest[i] = static_cast<std::uint8_t>(static_cast<unsigned>(high * 16 + low) & 0xFFu);
  }
  return digest;
}

// Lower-case hex, two characters per byte, high nibble first.
std::string Md5Text(const Md5Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (std::uint8_t byte : digest) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

Md5Digest Md5Of(std::string_view data) {
  return kestra::signing::Md5(data);
}

bool IsSafeRelativeName(std::string_view name) {
  // Rejected: empty or over kMaxNameBytes, a leading separator, control characters, DEL, ':', and
  // any component that is ".." or that IsDotsOnly matches; both '\' and '/' split components.
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  if (name.front() == '\\' || name.front() == '/') return false;
  std::size_t begin = 0;
  // i runs one past the end so the last component, which has no separator after it, is checked
  // too.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size()) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (c < 0x20 || c == 0x7F || c == ':') return false;
      if (c != '\\' && c != '/') continue;
    }
    const std::string_view part = name.substr(begin, i - begin);
    if (part == ".." || platform::file_name::IsDotsOnly(part)) return false;
    begin = i + 1;
  }
  return true;
}

bool ParseDecimalU32(std::string_view text, std::uint32_t& out) {
  std::uint64_t value = 0;
  if (!ParseDigits(TrimBlanks(text), std::numeric_limits<std::uint32_t>::max(), value)) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool ParseDecimalU64(std::string_view text, std::uint64_t& out) {
  return ParseDigits(TrimBlanks(text), std::numeric_limits<std::uint64_t>::max(), out);
}

bool ParseDecimalI32(std::string_view text, std::int32_t& out) {
  text = TrimBlanks(text);
  bool negative = false;
  // The sign must sit directly before the digits; a blank between them fails. The negative limit
  // is one larger, so "-2147483648" parses, through 64-bit negation, to the lowest int32.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  if (!ParseDigits(text, limit, value)) return false;
  out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value))
                 : static_cast<std::int32_t>(value);
  return true;
}

std::optional<std::string> InflateSeed(std::string_view bytes) {
  auto is_gzip = [](std::string_view b) {
    return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0x1F &&
           static_cast<unsigned char>(b[1]) == 0x8B;
  };
  // Input without the gzip magic bytes is taken as plain text, under the same limit as inflated
  // text.
  if (!is_gzip(bytes)) {
    if (bytes.size() > kMaxSeedTextBytes) return std::nullopt;
    return std::string(bytes);
  }
  std::string text;
  char chunk[16384];
  // One member after the other, as a gzip reader does; whatever follows the
  // last member and is not gzip is ignored.
  while (is_gzip(bytes)) {
    z_stream zs{};
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer; avail_in is capped at
    // kMaxSeedFileBytes before the uInt conversion.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), kMaxSeedFileBytes));
    int rc = Z_OK;
    while (rc == Z_OK) {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof(chunk);
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) break;
      const std::size_t produced = sizeof(chunk) - zs.avail_out;
      // The limit is checked before each append, so the text never grows past kMaxSeedTextBytes;
      // exceeding it fails the whole input.
      if (text.size() + produced > kMaxSeedTextBytes) {
        rc = Z_MEM_ERROR;
        break;
      }
      text.append(chunk, produced);
      // Z_OK with no output and no input left means the member ended early; turning it into
      // Z_BUF_ERROR ends the loop.
      if (rc == Z_OK && produced == 0 && zs.avail_in == 0) rc = Z_BUF_ERROR;  // truncated
    }
    // total_in is how far this member reached; dropping those bytes brings the next member's
    // header, if any, to the front.
    const std::size_t consumed = zs.total_in;
    inflateEnd(&zs);
    // A member that does not reach Z_STREAM_END fails the whole input, discarding text from
    // earlier members.
    if (rc != Z_STREAM_END) return std::nullopt;
    bytes.remove_prefix(std::min(consumed, bytes.size()));
  }
  return text;
}

std::optional<SeedDocument> ParseSeedText(std::string_view text) {
  if (text.size() > kMaxSeedTextBytes) return std::nullopt;
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return std::nullopt;
  // Only the first element named Root is read; Exist and NonExist are each optional.
  const tinyxml2::XMLElement* root = doc.FirstChildElement("Root");
  if (root == nullptr) return std::nullopt;

  SeedDocument seed;
  std::size_t total_parts = 0;
  // total_parts counts over all files, so kMaxSeedParts limits the document rather than each file.
  if (const auto* exist = root->FirstChildElement("Exist")) {
    const bool ok = ForEachFrom(exist, "File", [&](const tinyxml2::XMLElement* e) {
      if (seed.files.size() >= kMaxSeedFiles) return false;
      FileEntry file;
      const char* id = Attr(e, "id");
      const char* name = Attr(e, "name");
      const char* size = Attr(e, "size");
      const char* md5 = Attr(e, "md5");
      if (id == nullptr || name == nullptr || size == nullptr || md5 == nullptr) return false;
      if (!ParseDecimalU32(id, file.id) || !ParseDecimalU32(size, file.size)) return false;
      if (!IsSafeRelativeName(name)) return false;
      file.name = name;
      file.md5 = ParseMd5Text(md5);
      const bool parts_ok = ForEachFrom(e, "Part", [&](const tinyxml2::XMLElement* p) {
        if (++total_parts > kMaxSeedParts) return false;
        PartEntry part;
        if (!ReadPart(p, part)) return false;
        file.parts.push_back(part);
        return true;
      });
      // A file whose parts fail or do not tile stops the walk, and the whole document is rejected.
      if (!parts_ok || !PartsTileFile(file)) return false;
      seed.files.push_back(std::move(file));
      return true;
    });
    if (!ok) return std::nullopt;
  }
  if (const auto* non_exist = root->FirstChildElement("NonExist")) {
    // Every child of NonExist is read whatever its element name; one without a name attribute is
    // skipped, but an unsafe name or one past kMaxDeleteNames rejects the document.
    for (const auto* e = non_exist->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
      const char* name = Attr(e, "name");
      if (name == nullptr) continue;
      if (seed.delete_list.size() >= kMaxDeleteNames || !IsSafeRelativeName(name)) return std::nullopt;
      seed.delete_list.emplace_back(name);
    }
  }
  return seed;
}

std::optional<SeedDocument> ReadSeedFile(const std::string& path) {
  std::string bytes;
  if (!platform::fs::ReadWholeFile(path, bytes, kMaxSeedFileBytes)) return std::nullopt;
  std::optional<std::string> text = InflateSeed(bytes);
  if (!text) return std::nullopt;
  return ParseSeedText(*text);
}

std::string WriteSeedText(const SeedDocument& seed) {
  // Compact printing leaves out indentation and line breaks.
  tinyxml2::XMLPrinter out(nullptr, true);
  // The declaration text is written as given; names are output exactly as stored in the document.
  out.PushDeclaration("xml version=\"1.0\" encoding=\"GBK\"");
  out.OpenElement("Root", false);
  out.OpenElement("Exist", false);
  for (const FileEntry& file : seed.files) AddFileElement(out, file);
  out.CloseElement(false);
  out.OpenElement("NonExist", false);
  for (const std::string& name : seed.delete_list) {
    out.OpenElement("File", true);
    out.PushAttribute("name", name.c_str());
    out.CloseElement(true);
  }
  out.CloseElement(false);
  out.CloseElement(false);
  // CStrSize counts the terminating NUL, which the returned string leaves out.
  return std::string(out.CStr(), out.CStrSize() > 0 ? out.CStrSize() - 1 : 0);
}

std::string GzipBytes(std::string_view data) {
  z_stream zs{};
  // Best compression with a gzip wrapper (16 + MAX_WBITS), which InflateSeed reads back as one
  // member.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // deflateBound gives room for the whole output, so one deflate call with Z_FINISH completes it;
  // the buffer is then cut to total_out.
  out.resize(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace zelt
