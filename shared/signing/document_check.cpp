/*
 * Implements the checks declared in document_check.h. CheckManifest reads the manifest text and
 * tests it in a fixed order, reporting the first failure: readable, signed by any listed key, made
 * for the path, then (given a window) expiry and age. CheckDocument runs that check without a
 * window and then compares the document's bytes through NamesBytes. SignDocument builds and signs
 * the manifest this check expects, and ServerPath turns an address into the path that both sides
 * compare.
 */
#include "shared/signing/document_check.h"

#include <algorithm>

#include "shared/signing/release_manifest.h"

namespace kestra::signing {

std::string_view DocumentTrustText(DocumentTrust trust) {
  switch (trust) {
    case DocumentTrust::Ok: return "signed";
    case DocumentTrust::Malformed: return "no readable signature manifest";
    case DocumentTrust::TooLarge: return "signature manifest too large";
    case DocumentTrust::NotSigned: return "not signed by the release key";
    case DocumentTrust::OtherPath: return "signed for another document";
    case DocumentTrust::Differs: return "differs from what was signed";
    case DocumentTrust::Expired: return "signature expired";
    case DocumentTrust::Older: return "older than a list accepted before";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

ManifestCheck CheckManifest(const std::vector<PublicKey>& keys, std::string_view manifest_text,
                            std::string_view server_path, const TimeWindow* window) {
  ManifestCheck check;
  ManifestRead read = ReadManifest(manifest_text);
  if (!read.ok()) {
    check.trust = read.error == ManifestError::TooLarge ? DocumentTrust::TooLarge : DocumentTrust::Malformed;
  } else if (std::none_of(keys.begin(), keys.end(), [&](const PublicKey& key) { return read.SignedBy(key); })) {
    check.trust = DocumentTrust::NotSigned;
  } else if (read.manifest.path != server_path) {
    check.trust = DocumentTrust::OtherPath;
  } else if (window != nullptr && window->now_ms >= read.manifest.expires_ms) {
    check.trust = DocumentTrust::Expired;
  } else if (window != nullptr && read.manifest.published_ms < window->accepted_ms) {
    check.trust = DocumentTrust::Older;
  } else {
    check.trust = DocumentTrust::Ok;
    // The manifest is handed out only on Ok; after any failure it stays default.
    check.manifest = std::move(read.manifest);
  }
  return check;
}

bool NamesBytes(const ReleaseManifest& manifest, std::string_view document) {
  // Sizes are compared first, so the SHA-256 is computed only when they match.
  return manifest.size == document.size() && manifest.sha256 == Sha256(document);
}

DocumentTrust CheckDocument(const std::vector<PublicKey>& keys, std::string_view manifest_text,
                            std::string_view server_path, std::string_view document) {
  ManifestCheck check = CheckManifest(keys, manifest_text, server_path, nullptr);
  if (check.trust != DocumentTrust::Ok) return check.trust;
  return NamesBytes(check.manifest, document) ? DocumentTrust::Ok : DocumentTrust::Differs;
}

std::string SignDocument(const PrivateKey& key, std::string_view server_path, std::string_view document,
                         std::int64_t published_ms, std::int64_t expires_ms) {
  // An invalid path gives the same empty string as a signing failure.
  if (!IsManifestPath(server_path)) return {};
  ReleaseManifest manifest;
  manifest.path = std::string(server_path);
  manifest.published_ms = published_ms;
  manifest.expires_ms = expires_ms;
  manifest.size = document.size();
  manifest.sha256 = Sha256(document);
  return SignedManifest(manifest, key);
}

std::string ServerPath(std::string_view url) {
  std::size_t start = 0;
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    // An address with "://" but no slash after the host is the root, "/".
    start = url.find('/', scheme + 3);
    if (start == std::string_view::npos) return "/";
  }
  std::string_view path = url.substr(start);
  // The query and fragment are cut, e.g. "/a//b?x#y" becomes "/a//b" before slashes are merged.
  path = path.substr(0, path.find_first_of("?#"));
  // Web servers merge doubled slashes, and the updater's task addresses
  // carry one ("BASE/burrow//DIR/NAME.data"): the path is the one served.
  std::string out = "/";
  // A slash is kept only after a non-slash, and out starts with one. So "/a//b" becomes "/a/b",
  // and a path without a leading slash gains one.
  for (char c : path)
    if (c != '/' || out.back() != '/') out += c;
  return out;
}

}  // namespace kestra::signing
