#include "downloader/services/release_keys.h"

#include "downloader/services/parameters.h"

namespace zelt {

ReleaseKeys ReleaseKeys::FromParameters(const Parameters& params) {
  ReleaseKeys result;
  result.required_ = params.release_key_required;
  if (!result.required_) return result;
  kestra::signing::KeyFileRead read = kestra::signing::ReadPublicKeyFile(params.release_key_file);
  result.error_ = read.error;
  result.keys_ = std::move(read.keys);
  return result;
}

ReleaseKeys ReleaseKeys::FromPem(std::string_view pem) {
  ReleaseKeys result;
  result.required_ = true;
  kestra::signing::KeyFileRead read = kestra::signing::ReadPublicKeys(pem);
  result.error_ = read.error;
  result.keys_ = std::move(read.keys);
  return result;
}

kestra::signing::DocumentTrust ReleaseKeys::Check(std::string_view url, std::string_view manifest_text,
                                                  std::string_view document) const {
  if (!required_) return kestra::signing::DocumentTrust::Ok;
  return kestra::signing::CheckDocument(keys_, manifest_text, kestra::signing::ServerPath(url), document);
}

}  // namespace zelt
