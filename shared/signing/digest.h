// MD5 (the block and file digests of the downloader's torrents and seeds)
// and SHA-256 streams over the system's cryptographic library, so that no
// caller depends on which library a platform has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/signing/digest_backend.h"

namespace kestra::signing {

// Digest of N bytes by one algorithm, given in pieces. A copy goes on from
// where the original is, independently of it. A stream the library could not
// start, or whose copy failed, hashes nothing and reports !ok().
template <backend::Algorithm kAlgorithm, std::size_t N>
class DigestStream {
 public:
  using Digest = std::array<std::uint8_t, N>;
  DigestStream() : context_(backend::NewDigest(kAlgorithm)) {}
  DigestStream(const DigestStream& other)
      : context_(other.context_ != nullptr ? backend::CopyDigest(*other.context_) : nullptr) {}
  DigestStream& operator=(const DigestStream&) = delete;
  ~DigestStream() { backend::FreeDigest(context_); }

  bool ok() const { return context_ != nullptr && ok_; }
  void Add(const void* data, std::size_t size) {
    if (ok()) ok_ = backend::AddToDigest(*context_, data, size);
  }
  void Add(std::string_view bytes) { Add(bytes.data(), bytes.size()); }
  // The digest (all zero when the stream failed); the stream starts again
  // empty afterwards.
  Digest Finish() {
    Digest digest{};
    if (ok() && !backend::FinishDigest(*context_, digest.data(), digest.size())) digest = Digest{};
    backend::FreeDigest(context_);
    context_ = backend::NewDigest(kAlgorithm);
    ok_ = true;
    return digest;
  }

 private:
  backend::DigestContext* context_;
  bool ok_ = true;
};

using Md5Digest = std::array<std::uint8_t, 16>;
using Md5Stream = DigestStream<backend::Algorithm::Md5, 16>;
Md5Digest Md5(std::string_view bytes);

}  // namespace kestra::signing
