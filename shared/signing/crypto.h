// SHA-256 and Ed25519 (over the platform's cryptographic library, see
// crypto_backend_*.cpp), with keys kept as their raw bytes so that no caller
// holds a library object. Keys travel as PEM files (PKCS#8 for the private
// key, SubjectPublicKeyInfo for the public one).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "shared/signing/digest.h"

namespace kestra::signing {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Largest PEM text a key file may hold; an Ed25519 key needs about 120 bytes.
inline constexpr std::size_t kMaxKeyFileBytes = 4096;

Sha256Digest Sha256(std::string_view bytes);

// SHA-256 over data given in pieces. A copy goes on from where the original
// is, independently of it.
using Sha256Stream = DigestStream<backend::Algorithm::Sha256, 32>;

// The bytes of a file of at most max_bytes, hashed as they are read;
// nullopt when it cannot be read or is larger (so an endless file is never
// read past the size it should have).
struct FileDigest {
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};
std::optional<FileDigest> Sha256OfFile(std::string_view path, std::uint64_t max_bytes);
// The rest of an open file from its current position added to stream, its
// bytes counted on from already; nullopt as above.
std::optional<FileDigest> Sha256OfRest(platform::fs::File& file, Sha256Stream& stream, std::uint64_t already,
                                       std::uint64_t max_bytes);

std::string ToHex(const std::uint8_t* bytes, std::size_t size);
template <std::size_t N>
std::string ToHex(const std::array<std::uint8_t, N>& bytes) {
  return ToHex(bytes.data(), N);
}
// Exactly N bytes as 2N lower-case hex digits (the form ToHex writes).
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> FromHex(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

struct KeyFileRead;

class PublicKey {
 public:
  // nullopt for text that is no PEM Ed25519 public key.
  static std::optional<PublicKey> FromPem(std::string_view pem);
  bool Verify(std::string_view message, const Signature& signature) const;
  std::string Pem() const;
  // SHA-256 of the raw key, in hex: what a person compares.
  std::string Fingerprint() const;
  const std::array<std::uint8_t, 32>& raw() const { return raw_; }

 private:
  friend std::vector<PublicKey> PublicKeysFromPem(std::string_view pem);
  friend class PrivateKey;
  std::array<std::uint8_t, 32> raw_{};
};

// Every key of a text of PEM public keys, one after another (a key being
// rotated and its successor); empty when there is none, when any block is no
// Ed25519 public key, or when there are more than kMaxPublicKeys.
inline constexpr std::size_t kMaxPublicKeys = 8;
std::vector<PublicKey> PublicKeysFromPem(std::string_view pem);

// A key file ("release.pub") as the updater, the core and the release tool
// read it: its keys, or why it gives none.
enum class KeyFileError {
  None,
  Unreadable,   // missing, unreadable, or larger than kMaxKeyFileBytes
  NoKey,        // no key, or a block that is no Ed25519 public key
  TooManyKeys,  // more than kMaxPublicKeys blocks
};
struct KeyFileRead {
  KeyFileError error = KeyFileError::None;
  std::vector<PublicKey> keys;  // empty unless error is None
};
KeyFileRead ReadPublicKeys(std::string_view pem);
KeyFileRead ReadPublicKeyFile(std::string_view path);
// English, for logs and the release tool ("more than 8 keys", ...).
std::string KeyFileErrorText(KeyFileError error);

class PrivateKey {
 public:
  static std::optional<PrivateKey> Generate();
  // nullopt for text that is no PEM Ed25519 private key.
  static std::optional<PrivateKey> FromPem(std::string_view pem);
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;

  std::optional<Signature> Sign(std::string_view message) const;
  std::string Pem() const;
  PublicKey Public() const { return public_; }

 private:
  PrivateKey() = default;
  std::array<std::uint8_t, 32> raw_{};
  PublicKey public_;
};

}  // namespace kestra::signing
