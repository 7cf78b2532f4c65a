/*
 * Re-signs an existing patch list's manifest with a new publication time and expiry, leaving the
 * list and every file it names untouched. Refresh reads the list and its manifest, requires the
 * manifest to be signed by the given key and to still match the list's bytes, and requires the
 * list to parse and name a #bturl base. It writes the re-signed manifest, then runs CheckPublished
 * on the root together with the newest version's task addresses. When that check refuses, the old
 * manifest text is written back.
 */
#include "tools/release/refresh.h"

#include <chrono>

#include "platform/fs.h"
#include "platform/process.h"
#include "shared/signing/document_check.h"
#include "shared/signing/release_manifest.h"
#include "tools/release/patch_list_document.h"
#include "tools/release/self_check.h"

namespace kestra::release {
namespace {

namespace fs = platform::fs;

// Wall-clock milliseconds since the epoch, the unit of the manifest's published_ms and expires_ms.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The text goes first into a temporary beside file, named with this process's id, and only then is
// moved over file with replacement. If the write or the move fails, the temporary is removed.
bool WriteWhole(const std::string& file, const std::string& text) {
  const std::string temp = file + ".new-" + std::to_string(platform::process::CurrentPid());
  if (fs::WriteWholeFile(temp, text) && fs::MoveFile(temp, file, true)) return true;
  fs::RemoveFile(temp);
  return false;
}

}  // namespace

bool Refresh(const RefreshOptions& o, RefreshResult& result, std::string& error) {
  const std::string list_file = o.www_root + "/" + o.list_path;
  result.manifest_path = list_file + signing::kManifestSuffix;
  std::string list_text, old_manifest;
  if (!fs::ReadWholeFile(list_file, list_text, kMaxPatchListBytes)) {
    error = "cannot read the patch list " + list_file;
    return false;
  }
  // Re-signing reuses the old manifest's contents, so a list that was never signed cannot be
  // refreshed.
  if (!fs::ReadWholeFile(result.manifest_path, old_manifest, signing::kMaxManifestBytes)) {
    error = "cannot read " + result.manifest_path + ": a list is signed first by publish --key";
    return false;
  }
  const signing::ManifestRead read = signing::ReadManifest(old_manifest);
  if (!read.ok()) {
    error = result.manifest_path + ": " + std::string(signing::ManifestErrorText(read.error));
    return false;
  }
  // Refusing a different key keeps a refresh from quietly changing which key the list is signed
  // with.
  if (!read.SignedBy(o.key->Public())) {
    error = result.manifest_path + " is not signed by this key; publish with the new key instead";
    return false;
  }
  // A list edited since it was signed would otherwise get a new lifetime under a signature made
  // over other bytes.
  if (!signing::NamesBytes(read.manifest, list_text)) {
    error = list_file + " changed since it was signed; publish instead";
    return false;
  }
  PatchListDocument list;
  if (!list.Parse(list_text, error)) {
    error = list_file + ": " + error;
    return false;
  }
  const std::optional<std::string> base = list.TaskBase();
  if (!base) {
    error = list_file + " names no #bturl";
    return false;
  }

  // Only the two times change. Files, sizes and digests are copied from the manifest that was
  // read, and an empty signed text counts as a write failure.
  signing::ReleaseManifest manifest = read.manifest;
  manifest.published_ms = NowMs();
  manifest.expires_ms = manifest.published_ms + o.valid_for_ms;
  const std::string text = signing::SignedManifest(manifest, *o.key);
  if (text.empty() || !WriteWhole(result.manifest_path, text)) {
    error = "cannot write " + result.manifest_path;
    return false;
  }
  result.expires_ms = manifest.expires_ms;

  // The newest version's task is what an installation about to update asks
  // for first.
  SelfCheck check{o.list_path, {}, std::nullopt};
  // With valid_for_ms at 0 or less the manifest expires at the moment it is published (0 gives
  // expires_ms == published_ms). The check therefore runs without a time window instead of
  // refusing it.
  if (o.valid_for_ms > 0) check.now_ms = manifest.published_ms;
  std::string trimmed = *base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  // tokens[1] of the last version line is its package address. A line with fewer tokens leaves
  // task_urls empty, and then no task is checked.
  if (const ListEntry* last = list.LastVersionLine(); last != nullptr && last->tokens.size() > 1)
    check.task_urls = TaskUrlsOf(last->tokens[1], trimmed);
  if (!CheckPublished({o.www_root, trimmed}, {o.key->Public()}, check, error)) {
    // The result of restoring the old text is not checked; error keeps the self-check's refusal.
    WriteWhole(result.manifest_path, old_manifest);
    return false;
  }
  return true;
}

}  // namespace kestra::release
