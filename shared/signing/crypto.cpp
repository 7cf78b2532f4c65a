#include "shared/signing/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "platform/fs.h"

namespace kestra::signing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* md) const { EVP_MD_CTX_free(md); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Md = std::unique_ptr<EVP_MD_CTX, MdFree>;

Bio ReadBio(std::string_view text) {
  if (text.size() > kMaxKeyFileBytes) return nullptr;
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

bool RawPublic(EVP_PKEY* key, std::array<std::uint8_t, 32>& raw) {
  std::size_t size = raw.size();
  return EVP_PKEY_get_raw_public_key(key, raw.data(), &size) == 1 && size == raw.size();
}

// The private key's bytes and its public half's.
bool RawPrivate(EVP_PKEY* key, std::array<std::uint8_t, 32>& raw, std::array<std::uint8_t, 32>& public_raw) {
  std::size_t size = raw.size();
  return EVP_PKEY_get_raw_private_key(key, raw.data(), &size) == 1 && size == raw.size() &&
         RawPublic(key, public_raw);
}

Pkey PublicPkey(const std::array<std::uint8_t, 32>& raw) {
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

Pkey PrivatePkey(const std::array<std::uint8_t, 32>& raw) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

}  // namespace

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Stream stream;
  stream.Add(bytes);
  return stream.Finish();
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ != nullptr) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256Stream::Sha256Stream(const Sha256Stream& other) : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) return;
  if (other.context_ == nullptr ||
      EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(context_), static_cast<const EVP_MD_CTX*>(other.context_)) != 1) {
    // A copy that cannot go on must not pass for one: it hashes nothing.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    context_ = nullptr;
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::Add(std::string_view bytes) {
  if (context_ != nullptr) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

Sha256Digest Sha256Stream::Finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (context_ != nullptr) EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &size);
  return digest;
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

std::optional<PublicKey> PublicKey::FromPem(std::string_view pem) {
  Bio bio = ReadBio(pem);
  if (!bio) return std::nullopt;
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
  PublicKey result;
  if (!RawPublic(key.get(), result.raw_)) return std::nullopt;
  return result;
}

namespace {

std::size_t PemBlocks(std::string_view pem) {
  std::size_t blocks = 0;
  for (std::size_t at = pem.find("-----BEGIN "); at != std::string_view::npos; at = pem.find("-----BEGIN ", at + 1))
    ++blocks;
  return blocks;
}

}  // namespace

KeyFileRead ReadPublicKeys(std::string_view pem) {
  KeyFileRead read;
  read.error = KeyFileError::NoKey;
  const std::size_t blocks = PemBlocks(pem);
  if (blocks > kMaxPublicKeys) {
    read.error = KeyFileError::TooManyKeys;
    return read;
  }
  Bio bio = ReadBio(pem);
  if (!bio) {
    read.error = KeyFileError::Unreadable;
    return read;
  }
  std::vector<PublicKey> keys;
  for (;;) {
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) break;
    PublicKey result;
    if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519 || !RawPublic(key.get(), result.raw_) ||
        keys.size() == kMaxPublicKeys)
      return read;
    keys.push_back(result);
  }
  // A block the reader skipped (damaged, or of another kind) spoils the
  // whole text rather than leaving fewer keys than it names.
  ERR_clear_error();
  if (keys.empty() || blocks != keys.size()) return read;
  read.error = KeyFileError::None;
  read.keys = std::move(keys);
  return read;
}

std::vector<PublicKey> PublicKeysFromPem(std::string_view pem) { return ReadPublicKeys(pem).keys; }

KeyFileRead ReadPublicKeyFile(std::string_view path) {
  std::string text;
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
  return "key file error";
}

bool PublicKey::Verify(std::string_view message, const Signature& signature) const {
  Pkey key = PublicPkey(raw_);
  Md md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string PublicKey::Pem() const {
  Pkey key = PublicPkey(raw_);
  Bio bio(BIO_new(BIO_s_mem()));
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return {};
  return BioText(bio.get());
}

std::string PublicKey::Fingerprint() const { return ToHex(Sha256(std::string_view(reinterpret_cast<const char*>(raw_.data()), raw_.size()))); }

std::optional<PrivateKey> PrivateKey::Generate() {
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1)
    return std::nullopt;
  Pkey key(made);
  PrivateKey result;
  if (!RawPrivate(key.get(), result.raw_, result.public_.raw_)) return std::nullopt;
  return result;
}

std::optional<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  Bio bio = ReadBio(pem);
  if (!bio) return std::nullopt;
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
  PrivateKey result;
  if (!RawPrivate(key.get(), result.raw_, result.public_.raw_)) return std::nullopt;
  return result;
}

PrivateKey::~PrivateKey() { OPENSSL_cleanse(raw_.data(), raw_.size()); }

std::optional<Signature> PrivateKey::Sign(std::string_view message) const {
  Pkey key = PrivatePkey(raw_);
  Md md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::nullopt;
  Signature signature{};
  std::size_t size = signature.size();
  if (EVP_DigestSign(md.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != signature.size())
    return std::nullopt;
  return signature;
}

std::string PrivateKey::Pem() const {
  Pkey key = PrivatePkey(raw_);
  Bio bio(BIO_new(BIO_s_mem()));
  if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return BioText(bio.get());
}

}  // namespace kestra::signing
