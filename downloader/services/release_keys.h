// The studio's public keys the core was started with ("-ReleaseKey FILE").
// With them, a task document and a server configuration text count only when
// the manifest published beside them (address + ".sig") is signed by one of
// the keys and names their bytes (shared/signing/document_check.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/signing/crypto.h"
#include "shared/signing/document_check.h"

namespace zelt {

struct Parameters;

class ReleaseKeys {
 public:
  ReleaseKeys() = default;
  // Reads the file named by the parameters; a file that is missing,
  // unreadable or holds no key leaves the keys required but empty, so
  // that every document is refused.
  static ReleaseKeys FromParameters(const Parameters& params);
  static ReleaseKeys FromPem(std::string_view pem);

  // Signatures are asked for.
  bool required() const { return required_; }
  const std::vector<kestra::signing::PublicKey>& keys() const { return keys_; }
  // Why keys() is empty when signatures are asked for.
  kestra::signing::KeyFileError error() const { return error_; }

  // A document fetched from url against the manifest text fetched from
  // url + ".sig". Ok whenever no signature is required.
  kestra::signing::DocumentTrust Check(std::string_view url, std::string_view manifest_text,
                                       std::string_view document) const;

 private:
  bool required_ = false;
  std::vector<kestra::signing::PublicKey> keys_;
  kestra::signing::KeyFileError error_ = kestra::signing::KeyFileError::None;
};

}  // namespace zelt
