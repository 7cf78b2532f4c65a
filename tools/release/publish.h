// Publishing one version into an update server's root: the package, its
// download task under "burrow/", and the patch list line, in that order, so
// that a player who reads the new line always finds what it names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/signing/crypto.h"
#include "tools/release/self_check.h"
#include "updater/config/endpoints.h"

namespace kestra::release {

// Where the updater looks for the list: its path without the leading "/",
// inside the server's root.
inline constexpr const char* kDefaultListPath = config::endpoints::kPatchListPath + 1;
inline constexpr std::uint32_t kDefaultBlockSize = 1u << 20;
inline constexpr int kDefaultSharingMode = 1;
inline constexpr int kDefaultCountdownSeconds = 120;
// How long a signed list stays valid unless told otherwise: thirty days.
inline constexpr std::int64_t kDefaultValidForMs = 30ll * 24 * 3600 * 1000;

struct PublishOptions {
  std::string www_root;   // the folder nginx serves
  std::string old_tree;   // installation before the package
  // Installation after it, only read: the package is made from a copy
  // whose update.ini says version and micro (see staged_tree.h).
  std::string new_tree;
  std::uint32_t version = 0;
  int micro = 0;          // > 0: the micro patch of the list's last version
  std::string list_path = kDefaultListPath;  // inside www_root
  // Where www_root is served ("http://HOST:PORT", perhaps with a path);
  // taken from the list's "#bturl" when the list exists already.
  std::string url;
  std::uint32_t block_size = kDefaultBlockSize;
  std::vector<std::string> trackers;  // IP:PORT, handed to the task
  std::optional<int> sharing_mode;    // control line; defaults on a new list
  std::optional<int> countdown_seconds;
  std::string tool_dir;   // where kestra-pack and kestra-seed are
  // Set: the list gets its signed manifest (list + ".sig"), valid from now
  // for valid_for_ms.
  std::optional<signing::PrivateKey> key;
  std::int64_t valid_for_ms = kDefaultValidForMs;
  bool quiet = false;     // the builders draw no progress line
};

struct PublishResult {
  std::string package_path;  // inside www_root
  std::string package_url;
  std::string task_url;      // what the updater hands the downloader core
  std::string list_path;
  std::string manifest_path;  // empty when nothing was signed
};

// False with a one-line reason; www_root is left as it was before the call
// when anything fails.
bool Publish(const PublishOptions& options, PublishResult& result, std::string& error);

// Signs one file of the root on its own (a pack installer): its manifest
// goes beside it (file + ".sig"), naming the file's server path (below the
// root's own path), size and SHA-256, valid from now for valid_for_ms. False
// with a reason.
bool SignFile(const ServedRoot& root, const std::string& relative, const signing::PrivateKey& key,
              std::int64_t valid_for_ms, std::string& manifest_path, std::string& error);

// Bad option values (not server state): a relative path that leaves its root,
// an address that is no "http://HOST[:PORT]" base.
bool IsSafeRelativePath(const std::string& path);
bool IsServerBaseUrl(const std::string& url);

}  // namespace kestra::release
