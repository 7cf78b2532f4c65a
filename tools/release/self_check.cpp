/*
 * Reads a published root back the way clients do and stops at the first refusal. CheckPublished
 * reads the list and its manifest, verifies the manifest against the keys (and against a validity
 * window when a time is given), and requires the manifest to name the list's exact bytes. It then
 * parses the list and has CheckPackages confirm two things: each version line's package is named
 * in the manifest, and each file the manifest names exists locally with the signed size and
 * SHA-256. Finally CheckTask verifies each task address against that task's own manifest.
 * ServedRoot converts between addresses, server paths and local files for all these steps.
 */
#include "tools/release/self_check.h"

#include "platform/fs.h"
#include "shared/signing/document_check.h"
#include "shared/signing/release_manifest.h"
#include "tools/release/patch_list_document.h"
#include "tools/release/publish.h"
#include "updater/config/urls.h"

namespace kestra::release {
namespace {

namespace fs = platform::fs;

// The root's own path without its last "/" ("" for a root served at "/").
std::string BasePath(const std::string& base) {
  // For example, a base whose path is "/updates/" yields "/updates", so that appending "/" gives
  // exactly one separator.
  std::string path = signing::ServerPath(base);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Always returns false, so callers can return its result directly. The text reads "self-check:
// WHAT is refused: WHY".
bool Refused(std::string& error, const std::string& what, std::string_view why) {
  error = "self-check: " + what + " is refused: " + std::string(why);
  return false;
}

// Every package the list names, as the updater reads the list, against the
// manifest: named (the updater's look-up), and the file served is the one
// signed.
bool CheckPackages(const ServedRoot& root, const PatchListDocument& list, const signing::ReleaseManifest& manifest,
                   std::string& error) {
  for (const ListEntry& entry : list.entries()) {
    // Only version lines that carry a package address token are looked at. Other kinds of entry
    // and shorter lines are skipped.
    if (KindOf(entry) != EntryKind::Version || entry.tokens.size() < 2) continue;
    const std::string& url = entry.tokens[1];
    // The look-up uses the server path, so only the path part of the list's address has to match
    // the manifest, not its host or port.
    if (manifest.Find(signing::ServerPath(url)) == nullptr)
      return Refused(error, url, "the list's manifest does not name " + signing::ServerPath(url));
  }
  // Every file in the manifest is checked, including files no list line names.
  for (const signing::ManifestFile& file : manifest.files) {
    // An empty result, meaning the path lies outside the root's base path or its relative part is
    // refused, counts as a missing file.
    const std::string local = root.LocalFileOfPath(file.path);
    if (local.empty() || !fs::IsRegularFile(local))
      return Refused(error, file.path, "no such file in " + root.www_root);
    // A larger file is not read past the signed size.
    const std::optional<signing::FileDigest> digest = signing::Sha256OfFile(local, file.size);
    // A missing digest, a size short of the signed one, or a different hash each refuse the file.
    if (!digest || digest->size != file.size || digest->sha256 != file.sha256)
      return Refused(error, local, "its bytes are not the signed ones");
  }
  return true;
}

bool CheckTask(const ServedRoot& root, const std::vector<signing::PublicKey>& keys, const std::string& url,
               std::string& error) {
  // The task and its ".sig" manifest are each read under a size cap; a task address that maps to
  // no local file is refused here.
  const std::string local = root.LocalFile(url);
  std::string torrent, manifest;
  if (local.empty() || !fs::ReadWholeFile(local, torrent, kMaxPatchListBytes) ||
      !fs::ReadWholeFile(local + signing::kManifestSuffix, manifest, signing::kMaxManifestBytes))
    return Refused(error, url, "the task or its manifest cannot be read in " + root.www_root);
  // The task's server path is passed along, so its manifest must name that path as well as the
  // bytes that were read.
  const signing::DocumentTrust trust = signing::CheckDocument(keys, manifest, signing::ServerPath(url), torrent);
  if (trust != signing::DocumentTrust::Ok) return Refused(error, url, signing::DocumentTrustText(trust));
  return true;
}

}  // namespace

std::string ServedRoot::Url(const std::string& relative) const { return base + "/" + relative; }

std::string ServedRoot::ServerPathOf(const std::string& relative) const {
  return signing::ServerPath(Url(relative));
}

std::string ServedRoot::LocalFile(const std::string& url) const { return LocalFileOfPath(signing::ServerPath(url)); }

std::string ServedRoot::LocalFileOfPath(const std::string& path) const {
  const std::string prefix = BasePath(base) + "/";
  if (path.rfind(prefix, 0) != 0) return {};
  const std::string relative = path.substr(prefix.size());
  // This rejects a relative part that leaves the root, so a path containing ".." cannot reach
  // files outside www_root.
  if (!IsSafeRelativePath(relative)) return {};
  return www_root + "/" + relative;
}

std::vector<std::string> TaskUrlsOf(const std::string& package_url, const std::string& base) {
  // The updater's computed download address comes first, then the package's own address with
  // ".data" appended.
  return {config::TaskUrlForPatch(package_url, base), package_url + ".data"};
}

bool CheckPublished(const ServedRoot& root, const std::vector<signing::PublicKey>& keys, const SelfCheck& check,
                    std::string& error) {
  const std::string list_url = root.Url(check.list_path);
  const std::string list_file = root.www_root + "/" + check.list_path;
  std::string list_text, manifest_text;
  if (!fs::ReadWholeFile(list_file, list_text, kMaxPatchListBytes) ||
      !fs::ReadWholeFile(list_file + signing::kManifestSuffix, manifest_text, signing::kMaxManifestBytes))
    return Refused(error, list_url, "the list or its manifest cannot be read");
  // The updater's check: no list accepted before (a fresh installation).
  const signing::TimeWindow window{check.now_ms.value_or(0), 0};
  signing::ManifestCheck read = signing::CheckManifest(keys, manifest_text, signing::ServerPath(list_url),
                                                       check.now_ms ? &window : nullptr);
  if (read.trust != signing::DocumentTrust::Ok)
    return Refused(error, list_url + signing::kManifestSuffix, signing::DocumentTrustText(read.trust));
  // The manifest can be valid and still name other bytes; that case is refused as Differs.
  if (!signing::NamesBytes(read.manifest, list_text))
    return Refused(error, list_url, signing::DocumentTrustText(signing::DocumentTrust::Differs));
  PatchListDocument list;
  std::string why;
  if (!list.Parse(list_text, why)) return Refused(error, list_url, why);
  if (!CheckPackages(root, list, read.manifest, error)) return false;
  // Tasks are checked only after the list and the packages pass, and the first refusal ends the
  // check.
  for (const std::string& url : check.task_urls)
    if (!CheckTask(root, keys, url, error)) return false;
  return true;
}

}  // namespace kestra::release
