#include "shared/signing/crypto.h"

#include "platform/fs.h"

namespace kestra::signing {

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Stream stream;
  stream.Add(bytes);
  return stream.Finish();
}

std::optional<FileDigest> Sha256OfFile(std::string_view path, std::uint64_t max_bytes) {
  platform::fs::File file;
  if (!file.Open(path, platform::fs::Access::Read, platform::fs::Disposition::OpenExisting))
    return std::nullopt;
  Sha256Stream stream;
  return Sha256OfRest(file, stream, 0, max_bytes);
}

std::optional<FileDigest> Sha256OfRest(platform::fs::File& file, Sha256Stream& stream, std::uint64_t already,
                                       std::uint64_t max_bytes) {
  FileDigest result;
  result.size = already;
  if (result.size > max_bytes) return std::nullopt;
  std::string buffer(1u << 20, '\0');
  for (;;) {
    const std::int64_t n = file.Read(buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    result.size += static_cast<std::uint64_t>(n);
    if (result.size > max_bytes) return std::nullopt;
    stream.Add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  result.sha256 = stream.Finish();
  return result;
}

std::string ToHex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

Md5Digest Md5(std::string_view bytes) {
  Md5Stream stream;
  stream.Add(bytes);
  return stream.Finish();
}

std::string PublicKey::Fingerprint() const { return ToHex(Sha256(std::string_view(reinterpret_cast<const char*>(raw_.data()), raw_.size()))); }

}  // namespace kestra::signing
