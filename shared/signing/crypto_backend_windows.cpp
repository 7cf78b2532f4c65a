// The Windows build's cryptography: the digests and random bytes from the
// system (BCrypt, behind platform/system_crypto.h), Ed25519 from libgcrypt
// (BCrypt has no Ed25519), and the two PEM forms of an Ed25519 key written
// and read here (their DER is a fixed prefix and the 32 key bytes, so no
// ASN.1 library is needed).
#include <gcrypt.h>

#include <cstring>
#include <mutex>

#include "platform/system_crypto.h"
#include "shared/signing/crypto.h"
#include "shared/signing/digest_backend.h"

namespace kestra::signing {
namespace backend {

// Owns one system digest; FreeDigest releases both it and this wrapper.
struct DigestContext {
  platform::system_crypto::Digest* digest = nullptr;
};

namespace {

// Every algorithm but Md5 maps to SHA-256, as in the OpenSSL build.
platform::system_crypto::DigestAlgorithm SystemAlgorithm(Algorithm algorithm) {
  return algorithm == Algorithm::Md5 ? platform::system_crypto::DigestAlgorithm::Md5
                                     : platform::system_crypto::DigestAlgorithm::Sha256;
}

// A null system digest becomes a null context, which DigestStream reports as !ok().
DigestContext* Wrap(platform::system_crypto::Digest* digest) {
  if (digest == nullptr) return nullptr;
  return new DigestContext{digest};
}

}  // namespace

DigestContext* NewDigest(Algorithm algorithm) {
  return Wrap(platform::system_crypto::NewDigest(SystemAlgorithm(algorithm)));
}

// context.digest is not null here, because Wrap never builds a context around a null digest and
// DigestStream copies only non-null contexts.
DigestContext* CopyDigest(const DigestContext& context) {
  return Wrap(platform::system_crypto::CopyDigest(*context.digest));
}

bool AddToDigest(DigestContext& context, const void* data, std::size_t size) {
  return platform::system_crypto::AddToDigest(*context.digest, data, size);
}

bool FinishDigest(DigestContext& context, std::uint8_t* out, std::size_t size) {
  return platform::system_crypto::FinishDigest(*context.digest, out, size);
}

void FreeDigest(DigestContext* context) {
  if (context == nullptr) return;
  platform::system_crypto::FreeDigest(context->digest);
  delete context;
}

}  // namespace backend

namespace {

using Raw = std::array<std::uint8_t, 32>;

// SubjectPublicKeyInfo and PKCS#8 (version 1) of an Ed25519 key, before the
// key's 32 bytes.
constexpr std::uint8_t kPublicDerPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// Each prefix plus the 32 key bytes makes the whole DER of a key: 44 bytes for the public key and
// 48 for the private one. KeyOf accepts exactly that layout.
constexpr std::uint8_t kPrivateDerPrefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                              0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::string_view kPublicLabel = "PUBLIC KEY";
constexpr std::string_view kPrivateLabel = "PRIVATE KEY";
// A character's index in this alphabet is its 6-bit value; FromBase64 finds it with strchr.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Emits four characters for each group of three input bytes, padding with '=' where the last group
// runs short. For example, the 44-byte public DER makes 14 full groups and one of 2 bytes: 60
// characters ending in one '='.
std::string Base64(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    // Bytes past the end count as zero, so reads stay within size.
    const std::uint32_t n = (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0) | (i + 2 < size ? data[i + 2] : 0);
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(i + 1 < size ? kBase64[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? kBase64[n & 63] : '=');
  }
  return out;
}

// Decodes base64 with line breaks; nullopt for anything else.
std::optional<std::string> FromBase64(std::string_view text) {
  // Characters are decoded in groups of four as they complete. bits holds up to 24 pending bits,
  // and count says how many characters they came from.
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (char c : text) {
    // Line breaks and blanks anywhere are skipped, so PEM bodies decode across lines.
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    // Any character after a '=' rejects the text, so padding may only end it.
    if (padding > 0) return std::nullopt;
    const char* at = std::strchr(kBase64, c);
    // strchr also matches the alphabet's terminating NUL, so a '\0' in the text is refused
    // separately.
    if (at == nullptr || c == '\0') return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(at - kBase64);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Padding is required: count plus padding must complete a group. Two characters with one '='
  // make 3 and fail, while two with '==' make 4 and pass. A lone leftover character holds 6 bits,
  // less than a byte, and is refused.
  if (padding > 2 || (count + padding) % 4 != 0 || (count == 1)) return std::nullopt;
  // Two characters leave 12 bits: the top 8 form one byte and the low 4 are dropped.
  if (count == 2) out.push_back(static_cast<char>(bits >> 4));
  // Three characters leave 18 bits: two bytes, from bits 17..10 and 9..2.
  if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

// Writes the DER (prefix, then key) as base64 in lines of 64 characters between BEGIN and END
// lines. For example, the 48-byte private DER gives exactly one 64-character line.
std::string Pem(std::string_view label, const std::uint8_t* prefix, std::size_t prefix_size, const Raw& raw) {
  std::string der(reinterpret_cast<const char*>(prefix), prefix_size);
  der.append(reinterpret_cast<const char*>(raw.data()), raw.size());
  std::string text = "-----BEGIN " + std::string(label) + "-----\n";
  const std::string body = Base64(reinterpret_cast<const std::uint8_t*>(der.data()), der.size());
  for (std::size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
  text += "-----END " + std::string(label) + "-----\n";
  return text;
}

// A block's label, as written after BEGIN, and its decoded body.
struct PemBlock {
  std::string label;
  std::string der;
};

// Every block of a PEM text in order; nullopt when a block is cut or its
// body is no base64. Text around blocks is skipped, as OpenSSL skips it.
std::optional<std::vector<PemBlock>> PemBlocks(std::string_view text) {
  // Text with no BEGIN marker gives an empty list, not nullopt.
  std::vector<PemBlock> blocks;
  std::size_t at = 0;
  for (;;) {
    const std::size_t begin = text.find("-----BEGIN ", at);
    if (begin == std::string_view::npos) return blocks;
    // 11 is the length of "-----BEGIN ", so the label runs from there to the next five dashes.
    const std::size_t label_end = text.find("-----", begin + 11);
    if (label_end == std::string_view::npos) return std::nullopt;
    PemBlock block;
    block.label = std::string(text.substr(begin + 11, label_end - begin - 11));
    const std::string end_line = "-----END " + block.label + "-----";
    const std::size_t body_start = label_end + 5;
    // The END line must repeat the same label; an END of another label does not close the block.
    const std::size_t end = text.find(end_line, body_start);
    if (end == std::string_view::npos) return std::nullopt;
    auto der = FromBase64(text.substr(body_start, end - body_start));
    if (!der) return std::nullopt;
    block.der = std::move(*der);
    blocks.push_back(std::move(block));
    // Searching resumes after the END line, so blocks come back in text order, each once.
    at = end + end_line.size();
  }
}

std::optional<Raw> KeyOf(const PemBlock& block, std::string_view label, const std::uint8_t* prefix,
                         std::size_t prefix_size) {
  // The block is rejected for a wrong label, a length other than prefix plus 32, or different
  // prefix bytes.
  if (block.label != label || block.der.size() != prefix_size + 32 ||
      std::memcmp(block.der.data(), prefix, prefix_size) != 0)
    return std::nullopt;
  Raw raw{};
  std::memcpy(raw.data(), block.der.data() + prefix_size, 32);
  return raw;
}

// libgcrypt is set up once before any use; call_once makes concurrent first calls from several
// threads run the setup a single time. Secure memory is turned off before initialization is
// declared finished.
void InitGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// Releases the held S-expression when it leaves scope, so every return path frees what was built.
struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

// The bytes of the token's value, left-padded to 32 (an MPI loses leading
// zeros) and without the 0x40 prefix of libgcrypt's native point form.
bool Bytes32(gcry_sexp_t list, const char* token, Raw& out) {
  // The token's value is its element 1; element 0 is the token's name.
  Sexp found{gcry_sexp_find_token(list, token, 0)};
  if (found.s == nullptr) return false;
  std::size_t size = 0;
  const char* data = gcry_sexp_nth_data(found.s, 1, &size);
  if (data == nullptr) return false;
  if (size == 33 && static_cast<unsigned char>(data[0]) == 0x40) {
    ++data;
    --size;
  }
  // A value still longer than 32 bytes once the prefix is stripped is refused.
  if (size > 32) return false;
  out.fill(0);
  // For example, a 31-byte value is copied to offset 1, and byte 0 stays zero.
  std::memcpy(out.data() + (32 - size), data, size);
  return true;
}

// The public key of a private key's 32 bytes.
bool PublicOf(const Raw& secret, Raw& public_raw) {
  // Builds a private key from d alone and asks libgcrypt's EC context for the EdDSA public point.
  InitGcrypt();
  Sexp key;
  if (gcry_sexp_build(&key.s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                      static_cast<int>(secret.size()), secret.data()) != 0)
    return false;
  gcry_ctx_t context = nullptr;
  if (gcry_mpi_ec_new(&context, key.s, nullptr) != 0) return false;
  // Requested as a copy (last argument 1), so q stays valid after the context is released; q is
  // freed below.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", context, 1);
  gcry_ctx_release(context);
  if (q == nullptr) return false;
  unsigned int bits = 0;
  const auto* bytes = static_cast<const unsigned char*>(gcry_mpi_get_opaque(q, &bits));
  // The opaque value's length is given in bits; anything that does not round up to exactly 32
  // bytes is refused.
  const bool ok = bytes != nullptr && (bits + 7) / 8 == 32;
  if (ok) std::memcpy(public_raw.data(), bytes, 32);
  gcry_mpi_release(q);
  return ok;
}

}  // namespace

// Over-long text is refused before parsing, as the OpenSSL build does by capping its bio.
std::optional<PublicKey> PublicKey::FromPem(std::string_view pem) {
  if (pem.size() > kMaxKeyFileBytes) return std::nullopt;
  auto blocks = PemBlocks(pem);
  if (!blocks) return std::nullopt;
  // The first public key block, as OpenSSL's reader takes it.
  for (const PemBlock& block : *blocks) {
    if (block.label != kPublicLabel) continue;
    auto raw = KeyOf(block, kPublicLabel, kPublicDerPrefix, sizeof kPublicDerPrefix);
    // The first public-key block decides. If it is no Ed25519 key, the result is nullopt and later
    // blocks are not tried.
    if (!raw) return std::nullopt;
    PublicKey key;
    key.raw_ = *raw;
    return key;
  }
  return std::nullopt;
}

std::vector<PublicKey> PublicKeysFromPem(std::string_view pem) {
  if (pem.size() > kMaxKeyFileBytes) return {};
  auto blocks = PemBlocks(pem);
  if (!blocks) return {};
  std::vector<PublicKey> keys;
  for (const PemBlock& block : *blocks) {
    // KeyOf also checks the label, so a block of any other kind, such as a private key, empties
    // the result. A ninth key does the same. Text without blocks gives an empty list.
    auto raw = KeyOf(block, kPublicLabel, kPublicDerPrefix, sizeof kPublicDerPrefix);
    if (!raw || keys.size() == kMaxPublicKeys) return {};
    PublicKey key;
    key.raw_ = *raw;
    keys.push_back(key);
  }
  return keys;
}

bool PublicKey::Verify(std::string_view message, const Signature& signature) const {
  InitGcrypt();
  Sexp key, sig, data;
  // The 64-byte signature splits into r (first 32 bytes) and s (last 32). The eddsa flag with
  // sha512 makes libgcrypt verify the message itself, as Ed25519 requires.
  if (gcry_sexp_build(&key.s, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                      static_cast<int>(raw_.size()), raw_.data()) != 0 ||
      gcry_sexp_build(&sig.s, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32) != 0 ||
      gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return false;
  // Zero is libgcrypt's success code; any error, a bad signature included, gives false.
  return gcry_pk_verify(sig.s, data.s, key.s) == 0;
}

std::string PublicKey::Pem() const {
  return signing::Pem(kPublicLabel, kPublicDerPrefix, sizeof kPublicDerPrefix, raw_);
}

std::optional<PrivateKey> PrivateKey::Generate() {
  PrivateKey result;
  // The secret is 32 random bytes; its public half follows from it.
  if (!platform::system_crypto::RandomBytes(result.raw_.data(), result.raw_.size()) ||
      !PublicOf(result.raw_, result.public_.raw_))
    return std::nullopt;
  return result;
}

std::optional<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  if (pem.size() > kMaxKeyFileBytes) return std::nullopt;
  auto blocks = PemBlocks(pem);
  if (!blocks) return std::nullopt;
  for (const PemBlock& block : *blocks) {
    // Blocks with other labels are skipped; as in PublicKey::FromPem, the first private-key block
    // decides.
    if (block.label != kPrivateLabel) continue;
    auto raw = KeyOf(block, kPrivateLabel, kPrivateDerPrefix, sizeof kPrivateDerPrefix);
    if (!raw) return std::nullopt;
    PrivateKey key;
    key.raw_ = *raw;
    // Wipes the optional's copy of the secret; key.raw_ keeps the only copy made here.
    platform::system_crypto::Wipe(raw->data(), raw->size());
    // The public half is computed from the secret, not read from the text.
    if (!PublicOf(key.raw_, key.public_.raw_)) return std::nullopt;
    return key;
  }
  return std::nullopt;
}

// Each copy wipes its own secret bytes when it is destroyed.
PrivateKey::~PrivateKey() { platform::system_crypto::Wipe(raw_.data(), raw_.size()); }

std::optional<Signature> PrivateKey::Sign(std::string_view message) const {
  InitGcrypt();
  Sexp key, data, result;
  // libgcrypt is given both the public point q and the secret d.
  if (gcry_sexp_build(&key.s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                      static_cast<int>(public_.raw_.size()), public_.raw_.data(), static_cast<int>(raw_.size()),
                      raw_.data()) != 0 ||
      gcry_sexp_build(&data.s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) != 0 ||
      gcry_pk_sign(&result.s, data.s, key.s) != 0)
    return std::nullopt;
  Raw r{}, s{};
  // r and s come back as numbers that may have lost leading zeros. Bytes32 restores each to 32
  // bytes before they are joined as r, then s.
  if (!Bytes32(result.s, "r", r) || !Bytes32(result.s, "s", s)) return std::nullopt;
  Signature signature{};
  std::memcpy(signature.data(), r.data(), 32);
  std::memcpy(signature.data() + 32, s.data(), 32);
  return signature;
}

// The text written here reads back through PemBlocks and KeyOf, and so through FromPem.
std::string PrivateKey::Pem() const {
  return signing::Pem(kPrivateLabel, kPrivateDerPrefix, sizeof kPrivateDerPrefix, raw_);
}

}  // namespace kestra::signing
