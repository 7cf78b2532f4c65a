// Whether what the update servers hand out is what the studio signed.
//
// The studio's public key lies in the install root ("release.pub"), as other
// updaters carry theirs in the application's own bundle. With it, every patch
// list must come with its signed manifest (list address + ".sig", see
// shared/signing/release_manifest.h), and every package is checked against
// the manifest's size and SHA-256 after its download, before anything is
// installed; so a package is trusted whichever way its bytes came (servers,
// CDN, peers). Without the key, lists and packages are taken as they come.
//
// The newest publication time accepted is remembered in the installation
// ("release.accepted"), so that an older signed list cannot be played back.
// A package may replace "release.pub" itself: that is how the key is rotated.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/signing/release_manifest.h"
#include "updater/app/package_digest.h"
#include "updater/app/patch_list.h"

namespace kestra::app {

inline constexpr char kReleaseKeyFile[] = "release.pub";
inline constexpr char kAcceptedTimeFile[] = "release.accepted";

enum class TrustRefusal {
  None,
  KeyUnreadable,    // release.pub is there but holds no key
  TooManyKeys,      // release.pub holds more keys than are read
  ManifestMissing,  // the list came without its manifest
  ManifestMalformed,
  ManifestTooLarge, // larger than any manifest may be
  NotSigned,        // the signature is not the key's
  OtherPath,        // signed for another list
  Expired,
  Older,            // older than one this installation accepted
  ListDiffers,      // the list's bytes are not the signed ones
  PackageUnlisted,  // a package to fetch that the manifest does not name
};

// The player's text for a refusal (GBK).
std::string TrustRefusalText(TrustRefusal refusal);

// The installation's keys: absent (nothing is checked), loaded, or present
// but unreadable (everything is refused). The file may hold several PEM keys
// (a key and its successor while the key is rotated); any one of them may
// sign.
struct ReleaseKey {
  bool present = false;
  std::vector<signing::PublicKey> keys;
  signing::KeyFileError error = signing::KeyFileError::None;  // why keys is empty
};
ReleaseKey LoadReleaseKey(std::string_view install_root);
// Why a present key file refuses every list (None when it does not).
TrustRefusal KeyRefusal(const ReleaseKey& key);

// The newest publication time accepted (0 when none), and its update,
// written whole through a temporary file and a rename.
std::int64_t ReadAcceptedTime(std::string_view install_root);
bool WriteAcceptedTime(std::string_view install_root, std::int64_t published_ms);

struct SignedListCheck {
  TrustRefusal refusal = TrustRefusal::None;
  std::shared_ptr<const signing::ReleaseManifest> manifest;
};

// A manifest for the document at url: signed by one of keys, for url's
// path, not expired, not older than accepted_ms.
SignedListCheck CheckSignedManifest(const std::vector<signing::PublicKey>& keys, std::string_view manifest_text,
                                    std::string_view url, std::int64_t now_ms, std::int64_t accepted_ms);

// The list fetched from list_url against its manifest text, signed by one
// of keys.
SignedListCheck CheckSignedList(const std::vector<signing::PublicKey>& keys, std::string_view manifest_text,
                                std::string_view list_url, std::string_view list_body, std::int64_t now_ms,
                                std::int64_t accepted_ms);

// The first package of patches the manifest does not name; null when it
// names them all.
const PatchEntry* FirstUnlisted(const signing::ReleaseManifest& manifest, const std::vector<PatchEntry>& patches);

enum class FileCheck { Ok, Unlisted, Unreadable, WrongSize, WrongDigest };

// A downloaded file (from url) against the manifest; a file larger than the
// manifest says is not read past that size. With partial (what was hashed of
// it while it downloaded) only the rest is read, unless the file is no
// longer the one hashed or the digest does not match: then it is hashed
// again whole.
FileCheck CheckDownloadedFile(const signing::ReleaseManifest& manifest, std::string_view url,
                              const std::string& file, const PartialDigest* partial = nullptr);

// A downloaded document (a pack installer) against its own manifest.
FileCheck CheckSignedDocument(const signing::ReleaseManifest& manifest, const std::string& file,
                              const PartialDigest* partial = nullptr);

// The player's text for a refused installer manifest (GBK).
std::string InstallerRefusalText(TrustRefusal refusal);

// The player's texts for a package or pack installer that is not the signed
// one and was deleted (GBK).
std::string PackageRefusedText(std::string_view name);
std::string InstallerRefusedText(std::string_view name);

// Milliseconds since 1970 (UTC), now.
std::int64_t WallClockMs();

}  // namespace kestra::app
