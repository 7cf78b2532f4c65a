#include "downloader/services/release_keys.h"

#include "downloader/services/parameters.h"
#include "platform/fs.h"

namespace zelt {

ReleaseKeys ReleaseKeys::FromParameters(const Parameters& params) {
  ReleaseKeys result;
  result.required_ = params.release_key_required;
  std::string text;
  if (result.required_ && !params.release_key_file.empty() &&
      platform::fs::ReadWholeFile(params.release_key_file, text, kestra::signing::kMaxKeyFileBytes))
    result.keys_ = kestra::signing::PublicKeysFromPem(text);
  return result;
}

ReleaseKeys ReleaseKeys::FromPem(std::string_view pem) {
  ReleaseKeys result;
  result.required_ = true;
  result.keys_ = kestra::signing::PublicKeysFromPem(pem);
  return result;
}

kestra::signing::DocumentTrust ReleaseKeys::Check(std::string_view url, std::string_view manifest_text,
                                                  std::string_view document) const {
  if (!required_) return kestra::signing::DocumentTrust::Ok;
  return kestra::signing::CheckDocument(keys_, manifest_text, kestra::signing::ServerPath(url), document);
}

}  // namespace zelt
