// The signed manifest that lies beside what the studio publishes: beside a
// patch list (the list's name + ".sig") and beside a pack installer (its
// address + ".sig"). It binds the document to its server path and to a time
// window, and names the size and SHA-256 of every file the document leads
// to, so that a file is trusted whichever way its bytes came.
//
// The text, lines ended by "\n", in this order:
//
//   kestra-manifest 1
//   path /tqm/btpatch_list6.txt        the document's server path
//   published 1765612345678            milliseconds since 1970 (UTC)
//   expires 1768204345678
//   size 1234                          the document's bytes
//   sha256 <64 hex digits>
//   file /tqm/patch1.0.5.tq 5678 <64 hex digits>      any number of these
//   signature <128 hex digits>
//
// The Ed25519 signature covers every byte before the "signature" line.
// Numbers are plain decimals; paths begin with "/" and hold no blank or
// control byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/signing/crypto.h"

namespace kestra::signing {

// A manifest larger than this is refused unread.
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;
inline constexpr std::size_t kMaxManifestFiles = 10000;
inline constexpr std::size_t kMaxManifestPathBytes = 2048;
inline constexpr char kManifestSuffix[] = ".sig";

struct ManifestFile {
  std::string path;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};

struct ReleaseManifest {
  std::string path;
  std::int64_t published_ms = 0;
  std::int64_t expires_ms = 0;
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  std::vector<ManifestFile> files;

  // The entry of a server path; null when the manifest names none.
  const ManifestFile* Find(std::string_view file_path) const;
};

enum class ManifestError {
  None,
  TooLarge,        // over kMaxManifestBytes
  BadHeader,       // not "kestra-manifest 1"
  BadLine,         // a line missing, out of order, or not ended
  BadNumber,
  BadPath,
  BadDigest,
  TooManyFiles,
  DuplicateFile,
  BadSignature,    // the signature line is malformed (not: does not verify)
};

// English, for logs and the release tool.
std::string_view ManifestErrorText(ManifestError error);

struct ManifestRead {
  ManifestError error = ManifestError::None;
  ReleaseManifest manifest;
  std::string signed_text;  // the bytes the signature covers
  Signature signature{};

  bool ok() const { return error == ManifestError::None; }
  // True when the signature over signed_text is key's.
  bool SignedBy(const PublicKey& key) const { return ok() && key.Verify(signed_text, signature); }
};

// Reads a manifest; it never throws, and an error leaves the rest empty.
ManifestRead ReadManifest(std::string_view text);

// The text the signature covers; the manifest must hold valid paths.
std::string ManifestBody(const ReleaseManifest& manifest);
// Body and its signature line, as written beside the document.
std::string SignedManifest(const ReleaseManifest& manifest, const PrivateKey& key);

// A valid server path in a manifest.
bool IsManifestPath(std::string_view path);

}  // namespace kestra::signing
