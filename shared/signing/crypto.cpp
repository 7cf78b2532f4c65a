/*
 * Hashes and key-file reading for signature checks. Sha256 and Md5 run their streaming hashers
 * over one buffer. Sha256OfFile and Sha256OfRest hash a file in 1 MiB reads under a size limit,
 * and Sha256OfRest can finish a stream the caller already started. ReadPublicKeys bounds the PEM
 * block count and the text size before parsing keys, and KeyFileErrorText turns the outcome into a
 * message. A key's fingerprint is the lower-case hex of the SHA-256 of its raw bytes.
 */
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
  // A fresh stream with no bytes already hashed.
  return Sha256OfRest(file, stream, 0, max_bytes);
}

std::optional<FileDigest> Sha256OfRest(platform::fs::File& file, Sha256Stream& stream, std::uint64_t already,
                                       std::uint64_t max_bytes) {
  FileDigest result;
  // already counts bytes the caller has fed into stream, so the limit covers the whole file.
  // Reading goes on from the file's current position.
  result.size = already;
  if (result.size > max_bytes) return std::nullopt;
  // One buffer is reused for every read.
  std::string buffer(1u << 20, '\0');
  for (;;) {
    const std::int64_t n = file.Read(buffer.data(), buffer.size());
    // A read error gives nullopt, like an over-limit size.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    result.size += static_cast<std::uint64_t>(n);
    // The limit is checked before the bytes are hashed, and the last read can push the size over
    // it.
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
    // High nibble first, in lower-case digits, so byte 0xA5 gives "a5".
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

namespace {

std::size_t PemBlocks(std::string_view pem) {
  std::size_t blocks = 0;
  // Counts every "-----BEGIN " marker, whatever its type, before any parsing is done.
  for (std::size_t at = pem.find("-----BEGIN "); at != std::string_view::npos; at = pem.find("-----BEGIN ", at + 1))
    ++blocks;
  return blocks;
}

}  // namespace

// The backend reads the keys; what a refusal means is decided here, the same
// on every system.
KeyFileRead ReadPublicKeys(std::string_view pem) {
  KeyFileRead read;
  // The block count is checked before the size, so text with too many blocks reports TooManyKeys
  // even when it is also too long.
  if (PemBlocks(pem) > kMaxPublicKeys) {
    read.error = KeyFileError::TooManyKeys;
    return read;
  }
  if (pem.size() > kMaxKeyFileBytes) {
    read.error = KeyFileError::Unreadable;
    return read;
  }
  read.keys = PublicKeysFromPem(pem);
  // An empty result from PublicKeysFromPem becomes NoKey.
  read.error = read.keys.empty() ? KeyFileError::NoKey : KeyFileError::None;
  return read;
}

KeyFileRead ReadPublicKeyFile(std::string_view path) {
  std::string text;
  // Every failure of ReadWholeFile is reported as Unreadable, whatever its cause.
  if (!platform::fs::ReadWholeFile(path, text, kMaxKeyFileBytes)) {
    KeyFileRead read;
    read.error = KeyFileError::Unreadable;
    return read;
  }
  return ReadPublicKeys(text);
}

std::string KeyFileErrorText(KeyFileError error) {
  switch (error) {
    case KeyFileError::None: return "ok";
    case KeyFileError::Unreadable:
      return "cannot read the key file (missing, or over " + std::to_string(kMaxKeyFileBytes) + " bytes)";
    case KeyFileError::NoKey: return "the key file holds no Ed25519 public key in PEM form, or a damaged one";
    case KeyFileError::TooManyKeys:
      return "the key file holds more than " + std::to_string(kMaxPublicKeys) + " keys";
  }
  // Reached only for a value outside the named enumerators.
  return "key file error";
}

std::string PublicKey::Fingerprint() const { return ToHex(Sha256(std::string_view(reinterpret_cast<const char*>(raw_.data()), raw_.size()))); }

}  // namespace kestra::signing
