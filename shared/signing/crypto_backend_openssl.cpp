/*
 * Implements the key and digest functions of crypto.h with OpenSSL's EVP interface. Keys are held
 * only as raw 32-byte arrays: FromPem and Generate pull the bytes out of a temporary EVP_PKEY,
 * while Verify, Sign and both Pem writers rebuild one from them. The unique_ptr deleters free
 * every library object on each return path. PEM text is read through read-only memory BIOs capped
 * at kMaxKeyFileBytes and written into growable memory BIOs. The backend functions wrap an
 * EVP_MD_CTX in a DigestContext, which DigestStream owns through NewDigest, CopyDigest and
 * FreeDigest.
 */
#include "shared/signing/crypto.h"
#include "shared/signing/digest_backend.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "platform/fs.h"

namespace kestra::signing {
namespace {

// Lets Pkey free its key when it leaves scope, on failure paths too.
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
  // Over-long text yields a null bio, which every reader here treats as no key. The cap also keeps
  // the size within range of the int cast below.
  if (text.size() > kMaxKeyFileBytes) return nullptr;
  // The bio reads the caller's bytes in place, so it is used only while text is alive, within the
  // calling function.
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The returned length covers everything written. Zero or an error gives an empty string, which
  // callers pass on as their failure result.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

bool RawPublic(EVP_PKEY* key, std::array<std::uint8_t, 32>& raw) {
  // size goes in as the buffer's room and comes back as the key's length; any length other than 32
  // is refused.
  std::size_t size = raw.size();
  return EVP_PKEY_get_raw_public_key(key, raw.data(), &size) == 1 && size == raw.size();
}

// The private key's bytes and its public half's.
bool RawPrivate(EVP_PKEY* key, std::array<std::uint8_t, 32>& raw, std::array<std::uint8_t, 32>& public_raw) {
  // Both halves must come out at exactly 32 bytes. A false result can leave partly written arrays,
  // which callers discard along with the whole key.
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

// OpenSSL's libcrypto: the digests and Ed25519 of the Linux build.
namespace backend {

struct DigestContext {
  EVP_MD_CTX* md;
};

DigestContext* NewDigest(Algorithm algorithm) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return nullptr;
  // Every algorithm other than Md5 gets SHA-256.
  const EVP_MD* type = algorithm == Algorithm::Md5 ? EVP_md5() : EVP_sha256();
  if (EVP_DigestInit_ex(md, type, nullptr) != 1) {
    EVP_MD_CTX_free(md);
    return nullptr;
  }
  // The returned DigestContext owns the EVP context until FreeDigest.
  return new DigestContext{md};
}

DigestContext* CopyDigest(const DigestContext& context) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return nullptr;
  // Copies the running state, so a copied DigestStream continues from the same bytes without
  // touching the original.
  if (EVP_MD_CTX_copy_ex(md, context.md) != 1) {
    EVP_MD_CTX_free(md);
    return nullptr;
  }
  return new DigestContext{md};
}

bool AddToDigest(DigestContext& context, const void* data, std::size_t size) {
  return EVP_DigestUpdate(context.md, data, size) == 1;
}

bool FinishDigest(DigestContext& context, std::uint8_t* out, std::size_t size) {
  // The caller's size must match the algorithm's, e.g. 32 for SHA-256. A mismatch fails before
  // finalizing and leaves out untouched.
  if (static_cast<std::size_t>(EVP_MD_CTX_get_size(context.md)) != size) return false;
  unsigned int written = 0;
  return EVP_DigestFinal_ex(context.md, out, &written) == 1 && written == size;
}

void FreeDigest(DigestContext* context) {
  if (context == nullptr) return;
  EVP_MD_CTX_free(context->md);
  delete context;
}

}  // namespace backend

std::optional<PublicKey> PublicKey::FromPem(std::string_view pem) {
  Bio bio = ReadBio(pem);
  if (!bio) return std::nullopt;
  // Takes the first public-key PEM block of the text.
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // A readable key of another type, such as RSA, counts as no key.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
  PublicKey result;
  if (!RawPublic(key.get(), result.raw_)) return std::nullopt;
  return result;
}

std::vector<PublicKey> PublicKeysFromPem(std::string_view pem) {
  Bio bio = ReadBio(pem);
  std::vector<PublicKey> keys;
  if (!bio) return keys;
  // Each successful read consumes one block; the loop stops at the first read that finds none.
  for (;;) {
    Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key) break;
    PublicKey result;
    // The limit is checked before push_back, so a ninth valid key finds eight already held and
    // empties the result.
    if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519 || !RawPublic(key.get(), result.raw_) ||
        keys.size() == kMaxPublicKeys)
      return {};
    keys.push_back(result);
  }
  // A block the reader skipped (damaged, or of another kind) spoils the
  // whole text rather than leaving fewer keys than it names.
  ERR_clear_error();
  // Counts every BEGIN marker. For example, text holding two keys and one certificate gives three
  // blocks but only two keys, so the result is empty.
  std::size_t blocks = 0;
  for (std::size_t at = pem.find("-----BEGIN "); at != std::string_view::npos; at = pem.find("-----BEGIN ", at + 1))
    ++blocks;
  if (blocks != keys.size()) return {};
  return keys;
}

bool PublicKey::Verify(std::string_view message, const Signature& signature) const {
  Pkey key = PublicPkey(raw_);
  Md md(EVP_MD_CTX_new());
  // Ed25519 signs the message itself, so no digest is given and only the one-shot EVP_DigestVerify
  // is used.
  if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Only a return of 1 means valid. Both 0 for a bad signature and negative values for errors give
  // false.
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string PublicKey::Pem() const {
  Pkey key = PublicPkey(raw_);
  Bio bio(BIO_new(BIO_s_mem()));
  // An empty string stands for failure.
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return {};
  return BioText(bio.get());
}


std::optional<PrivateKey> PrivateKey::Generate() {
  // The function-pointer deleter frees the context on every return.
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* made = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1)
    return std::nullopt;
  Pkey key(made);
  PrivateKey result;
  // The bytes are copied out and the EVP_PKEY is freed at return. A key whose bytes cannot be read
  // gives nullopt.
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

// OPENSSL_cleanse zeroes the secret in a way the compiler may not remove. Each copy made by the
// default copy constructor wipes its own bytes.
PrivateKey::~PrivateKey() { OPENSSL_cleanse(raw_.data(), raw_.size()); }

std::optional<Signature> PrivateKey::Sign(std::string_view message) const {
  Pkey key = PrivatePkey(raw_);
  Md md(EVP_MD_CTX_new());
  // As in Verify, Ed25519 takes no separate digest.
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::nullopt;
  Signature signature{};
  std::size_t size = signature.size();
  // size goes in as the room of 64 bytes and comes back as the bytes written; any other length is
  // refused.
  if (EVP_DigestSign(md.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != signature.size())
    return std::nullopt;
  return signature;
}

std::string PrivateKey::Pem() const {
  Pkey key = PrivatePkey(raw_);
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the key is written as unencrypted PKCS#8 text.
  if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return BioText(bio.get());
}

}  // namespace kestra::signing
