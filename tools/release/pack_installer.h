// Publishing an expansion or resource pack's installer: the installer at the
// address update.ini names (ExpUrl), its download task where the updater
// looks for it ("burrow/" beside the installer, name + ".data", with the
// installer's copy the core fetches blocks from), and with a key the
// manifests of both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/signing/crypto.h"
#include "tools/release/publish.h"

namespace kestra::release {

struct PackOptions {
  std::string www_root;   // the folder nginx serves
  std::string installer;  // the installer program, anywhere on disk
  std::string url;        // its address, as update.ini's ExpUrl names it
  // Where www_root is served (PackBase).
  std::string base;
  std::uint32_t block_size = kDefaultBlockSize;
  std::vector<std::string> trackers;
  std::string tool_dir;   // where kestra-seed is
  std::optional<signing::PrivateKey> key;
  std::int64_t valid_for_ms = kDefaultValidForMs;
  bool quiet = false;
};

struct PackResult {
  std::string installer_path;  // inside www_root
  std::string task_url;        // what the updater hands the core
  std::string manifest_path;   // empty when nothing was signed
};

// Where the root that serves url is served: the list's "#bturl"
// (base_of_list) when the root has one, else url's scheme and host. Empty
// when url does not lie below the list's address or is no http address.
std::string PackBase(const std::string& url, std::string base_of_list);

// False with a one-line reason. An installer published before under the
// same address is replaced, its task and copy first, the installer last.
bool PublishPack(const PackOptions& options, PackResult& result, std::string& error);

}  // namespace kestra::release
