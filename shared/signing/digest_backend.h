// The digest functions of the system's cryptographic library, one backend
// per platform (OpenSSL's libcrypto on Linux, BCrypt on Windows). Only the
// digest and key code of this folder calls it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestra::signing::backend {

enum class Algorithm { Md5, Sha256 };

struct DigestContext;  // the library's state of one running digest

// nullptr when the library cannot start one.
DigestContext* NewDigest(Algorithm algorithm);
// An independent copy that goes on from where the original is; nullptr when
// it cannot be made.
DigestContext* CopyDigest(const DigestContext& context);
bool AddToDigest(DigestContext& context, const void* data, std::size_t size);
// Writes exactly size bytes (the algorithm's digest size); the context is
// spent afterwards.
bool FinishDigest(DigestContext& context, std::uint8_t* out, std::size_t size);
void FreeDigest(DigestContext* context);

}  // namespace kestra::signing::backend
