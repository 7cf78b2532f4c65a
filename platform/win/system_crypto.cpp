/*
 * Wraps BCrypt for MD5 and SHA-256 digests, random bytes and wiping. A Digest owns one hash
 * handle. NewDigest or CopyDigest makes it, AddToDigest feeds it, FinishDigest writes the result
 * and FreeDigest releases it. The providers behind them are opened once and kept.
 */
#include "platform/system_crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <mutex>

namespace platform::system_crypto {

struct Digest {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

// BCrypt passes at most a ULONG of bytes per call.
constexpr std::size_t kMaxPieceBytes = std::size_t{1} << 30;

BCRYPT_ALG_HANDLE Provider(DigestAlgorithm algorithm) {
  // call_once makes concurrent first callers wait for a single opening. A provider that fails to
  // open stays null, and NewDigest then returns nullptr.
  static BCRYPT_ALG_HANDLE md5 = nullptr, sha256 = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&md5, BCRYPT_MD5_ALGORITHM, nullptr, 0))) md5 = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&sha256, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) sha256 = nullptr;
  });
  return algorithm == DigestAlgorithm::Md5 ? md5 : sha256;
}

}  // namespace

Digest* NewDigest(DigestAlgorithm algorithm) {
  BCRYPT_ALG_HANDLE provider = Provider(algorithm);
  if (provider == nullptr) return nullptr;
  auto* digest = new Digest;
  // The hash object's memory is left to BCrypt (Windows 7 and later).
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &digest->hash, nullptr, 0, nullptr, 0, 0))) {
    delete digest;
    return nullptr;
  }
  return digest;
}

Digest* CopyDigest(const Digest& digest) {
  auto* copy = new Digest;
  // The copy carries the state so far, so the original can keep taking data after the copy is
  // finished.
  if (!BCRYPT_SUCCESS(BCryptDuplicateHash(digest.hash, &copy->hash, nullptr, 0, 0))) {
    delete copy;
    return nullptr;
  }
  return copy;
}

bool AddToDigest(Digest& digest, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // Inputs larger than a ULONG go in pieces of 1 GiB; 3 GiB plus 5 bytes takes four calls.
    const ULONG piece = static_cast<ULONG>(size > kMaxPieceBytes ? kMaxPieceBytes : size);
    if (!BCRYPT_SUCCESS(BCryptHashData(digest.hash, const_cast<PUCHAR>(bytes), piece, 0))) return false;
    bytes += piece;
    size -= piece;
  }
  return true;
}

bool FinishDigest(Digest& digest, std::uint8_t* out, std::size_t size) {
  DWORD length = 0;
  ULONG got = 0;
  // size must equal the algorithm's length, 16 bytes for MD5 or 32 for SHA-256, or nothing is
  // written.
  if (!BCRYPT_SUCCESS(BCryptGetProperty(digest.hash, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                        sizeof length, &got, 0)) ||
      length != size)
    return false;
  // The handle takes no more data after this, but it must still go to FreeDigest.
  return BCRYPT_SUCCESS(BCryptFinishHash(digest.hash, out, static_cast<ULONG>(size), 0));
}

void FreeDigest(Digest* digest) {
  if (digest == nullptr) return;
  if (digest->hash != nullptr) BCryptDestroyHash(digest->hash);
  delete digest;
}

bool RandomBytes(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG piece = static_cast<ULONG>(size > kMaxPieceBytes ? kMaxPieceBytes : size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    bytes += piece;
    size -= piece;
  }
  return true;
}

// SecureZeroMemory, unlike a plain memset, is not dropped when the buffer is never read again.
void Wipe(void* data, std::size_t size) { SecureZeroMemory(data, size); }

}  // namespace platform::system_crypto
