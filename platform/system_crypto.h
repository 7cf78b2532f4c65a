// The system's own cryptography on Windows (BCrypt): MD5 and SHA-256
// digests, random bytes, and wiping secrets from memory. The Linux build
// takes these from OpenSSL, a library rather than the system, so this header
// has no Linux side; shared/signing's Windows backend is its one user.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::system_crypto {

enum class DigestAlgorithm { Md5, Sha256 };

struct Digest;  // the system's state of one running digest

// nullptr when the system cannot start one.
Digest* NewDigest(DigestAlgorithm algorithm);
// An independent copy that goes on from where the original is; nullptr when
// it cannot be made.
Digest* CopyDigest(const Digest& digest);
bool AddToDigest(Digest& digest, const void* data, std::size_t size);
// Writes exactly size bytes, which must be the algorithm's digest size
// (false otherwise); the digest is spent afterwards.
bool FinishDigest(Digest& digest, std::uint8_t* out, std::size_t size);
void FreeDigest(Digest* digest);

// size bytes from the system's preferred random number generator.
bool RandomBytes(void* out, std::size_t size);

// Zeroes memory in a way the compiler does not drop as a dead store.
void Wipe(void* data, std::size_t size);

}  // namespace platform::system_crypto
