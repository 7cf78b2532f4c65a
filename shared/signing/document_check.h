// A document checked against the manifest published beside it (its address
// + ".sig", release_manifest.h): the downloader core's task documents and
// server configuration texts. The manifest must be signed by one of the
// studio's keys, made for the document's server path, and name exactly the
// document's size and SHA-256.
//
// No time window is checked here: an installation that is several versions
// behind still fetches the tasks of old versions, and freshness is the
// signed patch list's job in the updater.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/signing/crypto.h"
#include "shared/signing/release_manifest.h"

namespace kestra::signing {

enum class DocumentTrust {
  Ok,
  Malformed,  // no manifest could be read from the text (missing included)
  TooLarge,   // larger than any manifest may be
  NotSigned,  // no key of the list signed it
  OtherPath,  // signed for another document
  Differs,    // the document's bytes are not the signed ones
  Expired,    // past its expiry (checked only with a time window)
  Older,      // published before one accepted already (likewise)
};

// English, for logs.
std::string_view DocumentTrustText(DocumentTrust trust);

DocumentTrust CheckDocument(const std::vector<PublicKey>& keys, std::string_view manifest_text,
                            std::string_view server_path, std::string_view document);

// When a signed patch list counts: before its expiry, and published no
// earlier than the newest list accepted before (0: none).
struct TimeWindow {
  std::int64_t now_ms = 0;
  std::int64_t accepted_ms = 0;
};

struct ManifestCheck {
  DocumentTrust trust = DocumentTrust::Malformed;
  ReleaseManifest manifest;  // read whole when trust is Ok
};

// The one check of a manifest fetched for the document at server_path:
// readable, signed by one of keys, made for that path, and, with a window,
// within it. The document's bytes are its caller's to compare
// (CheckDocument, or the updater's list).
ManifestCheck CheckManifest(const std::vector<PublicKey>& keys, std::string_view manifest_text,
                            std::string_view server_path, const TimeWindow* window);

// A document's bytes against the size and SHA-256 its manifest names.
bool NamesBytes(const ReleaseManifest& manifest, std::string_view document);

// The signed manifest of a document held in memory (empty when the path is
// no valid manifest path or signing fails).
std::string SignDocument(const PrivateKey& key, std::string_view server_path, std::string_view document,
                         std::int64_t published_ms, std::int64_t expires_ms);

// The server path of an address: from the first "/" after "scheme://host",
// without a query, doubled slashes merged; "/" when there is none.
std::string ServerPath(std::string_view url);

}  // namespace kestra::signing
