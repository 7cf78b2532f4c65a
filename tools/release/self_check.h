// After a publication the tool reads the root back as players' programs will:
// the patch list and its manifest through the updater's check, every package
// the list leads to against the manifest, and the tasks through the core's
// check, all with the functions those programs run. A refusal here is one
// that every installation holding "release.pub" would meet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/signing/crypto.h"

namespace kestra::release {

// A root folder and the address it is served at ("http://HOST:PORT" with or
// without a path).
struct ServedRoot {
  std::string www_root;
  std::string base;
  // The address a client asks for the file at relative (inside www_root).
  std::string Url(const std::string& relative) const;
  // The path a manifest names for it, as the updater and the core compute it.
  std::string ServerPathOf(const std::string& relative) const;
  // The file inside www_root that answers an address's path; empty when the
  // path is not below the root's.
  std::string LocalFile(const std::string& url) const;
  std::string LocalFileOfPath(const std::string& server_path) const;
};

struct SelfCheck {
  std::string list_path;               // inside www_root
  std::vector<std::string> task_urls;  // as the updater hands them to the core
  // The time the list must still be valid at; nullopt for a list made
  // expired on purpose (a validity of 0 days).
  std::optional<std::int64_t> now_ms;
};

// False with one line naming what was refused and why.
bool CheckPublished(const ServedRoot& root, const std::vector<signing::PublicKey>& keys, const SelfCheck& check,
                    std::string& error);

// The two addresses a core fetches the task of a package from: the one the
// updater computes for downloads, and the package's own plus ".data" (sharing).
std::vector<std::string> TaskUrlsOf(const std::string& package_url, const std::string& base);

}  // namespace kestra::release
