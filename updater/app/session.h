// The update of an installation, from start-up to the game client.
//
//   1. Start-up (app.h) turns the command line into UpdateContext and runs the
//      main dialog (dialog.h) modally.
//   2. The dialog's set-up starts one worker: RunUpdateSession below for a
//      patch update, RunPackFlow (packs.h) for an expansion or resource pack.
//   3. RunUpdateSession: waits until no program of the installation runs,
//      works out the installed version, fetches the patch list (UpdateURL,
//      then UpdateURL2..4) and, when the installation has the studio's key,
//      the list's signed manifest, which must vouch for the list
//      (release_trust.h); selects the newer patches (patch_list.h), adds the
//      micro patch the launcher asked for, and downloads the packages one
//      after another with DownloadWithDownloader into the download directory.
//   4. The download flow posts 2026 when the last package has arrived; the
//      dialog's thread runs InstallPackages (install.h): with a signed list,
//      check every package's size and SHA-256 first; undo an applied micro
//      patch, apply the packages in order (each one guarded by copies of the
//      files it touches, package_guard.h), bring res.ini / hdres/res.ini up,
//      back up and apply the micro patch.
//   5. Complete (install.h): a countdown on the lower bar while one package is
//      shared through the downloader core, "更新成功!", the close (1126) and
//      the start of the game client ("vd.exe" in the install root).
//      A pack run joins here after its installer succeeded (2029).
//
// Every failure tells the player (a box or the numbered error message),
// logs, and closes the dialog with 1126; the client is started only after
// success. A failed package is undone; the packages before it stay applied,
// and the next run starts from the Version they left in update.ini.
//
// Threads: the worker talks to the dialog only by posted messages and boxes;
// SessionState is shared under its lock, which is never held across a
// network wait or a download.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/app/patch_list.h"
#include "updater/app/release_trust.h"
#include "updater/config/update_context.h"
#include "updater/downloader_control/download_flow.h"

namespace kestra::ui {
class Dialog;
}

namespace kestra::app {

// What the session, the dialog, installation and the download flow share.
// cancel, remaining_downloads and the hashing of downloads only under
// lock(); the others are written before the thread that reads them needs
// them.
struct SessionState {
  std::recursive_mutex& lock() { return lock_; }

  // With a manifest, each package and the pack installer is hashed while it
  // downloads. The worker hands the hashing of a file over before its
  // download starts (the flow may tell the dialog to install before the
  // download call returns); the install step takes it back and finishes it,
  // so what it checks is whole and no other thread still writes it.
  void HandOverHashing(const std::string& path, std::shared_ptr<WrittenPrefixHasher> hasher);
  // What was hashed of the file at path, or null when nothing was (or its
  // hashing was never handed over).
  std::shared_ptr<const PartialDigest> FinishHashing(const std::string& path);

  bool cancel = false;
  std::vector<PatchEntry> patch_list;
  std::uint32_t remaining_downloads = 0;
  int sharing_mode = 0;
  std::string sharing_url;
  bool expansion_result = false;
  std::string pack_installer_path;
  // The signed manifest of the list the packages came from; null when the
  // installation has no release key.
  std::shared_ptr<const signing::ReleaseManifest> release_manifest;
  // The same for a pack installer: its own manifest.
  std::shared_ptr<const signing::ReleaseManifest> pack_manifest;
 private:
  std::recursive_mutex lock_;
  std::map<std::string, std::shared_ptr<WrittenPrefixHasher>> hashing_;  // by path
};

// The process's one session state.
SessionState& ProcessSessionState();

inline constexpr std::uint32_t kSessionStartDelayMs = 1000;
inline constexpr int kListAttempts = 4;
inline constexpr int kListConnectTimeoutS = 25;
inline constexpr int kListDataTimeoutS = 86;
inline constexpr std::size_t kListErrorBuffer = 256;

struct ListFetchResult {
  bool ok = false;
  std::string body;   // GBK, as served (gzip decoded)
  std::string error;  // the HTTP client's error text
  bool too_large = false;
};

// Everything the session reaches outside itself; tests swap entries.
struct SessionServices {
  // The installation worked on: start-up's record in the product, a test's
  // own in tests.
  UpdateContext context;
  std::function<void(std::uint32_t ms)> sleep;
  // False when the player gave up while client programs still run.
  std::function<bool(ui::Dialog&)> wait_for_clients;
  std::function<std::uint32_t()> installed_version;
  // [Setting] key of update.ini.
  std::function<std::string(std::string_view key, std::string_view default_value)> read_setting;
  std::function<ListFetchResult(std::string_view url, int connect_s, int data_s)> fetch_list;
  // A signed manifest (list or installer address + ".sig").
  std::function<ListFetchResult(std::string_view url, int connect_s, int data_s)> fetch_manifest;
  // DownloadWithDownloader: returns when the download ended in any way, with
  // how it ended. max_bytes: the signed size of the package (a core that
  // announces more is stopped); none without a release key.
  // on_written_prefix (may be empty) follows how much of the task's file is
  // final (DownloadFlowOptions).
  std::function<dlctl::DownloadOutcome(ui::Dialog&, const std::string& task_url, const std::string& directory,
                                       std::optional<std::uint64_t> max_bytes,
                                       const std::function<void(std::uint64_t bytes)>& on_written_prefix)>
      download;
  // The sharing download of the countdown: the same on a package that is
  // already complete, whose core then keeps serving peers until the dialog's
  // close quits it.
  std::function<void(ui::Dialog&, const std::string& task_url, const std::string& directory)>
      share;
  std::function<void(int number, std::string_view text)> show_update_error;
  std::function<void(const std::string& directory)> make_directory;
  std::string default_task_base;
  std::string default_list_url;  // text 108
  // The studio's key from the install root (release_trust.h), the clock its
  // expiry times are read against, and the newest publication time accepted.
  ReleaseKey release_key;
  std::function<std::int64_t()> now_ms;
  std::function<std::int64_t()> read_accepted_time;
  std::function<bool(std::int64_t published_ms)> write_accepted_time;
};

// The platform, the updater's HTTP client, the downloader core (downloads
// report to session) and the numbered error message.
SessionServices DefaultSessionServices(const UpdateContext& context,
                                       dlctl::DownloadSession session);

// One fetch with the updater's HTTP client; the body bounded by the list's
// size limit.
ListFetchResult FetchListWithHttpClient(std::string_view url, int connect_s, int data_s);
// The same for a signed manifest: the read stops as soon as the response is
// larger than a manifest may be (too_large then set).
ListFetchResult FetchManifestWithHttpClient(std::string_view url, int connect_s, int data_s);

// "UpdateURL" for attempt 0, "UpdateURL2".."UpdateURL4" after it.
std::string ListUrlKey(int attempt);

// text cut to fit a buffer of buffer_size bytes (with its terminator)
// without splitting a GBK character.
std::string CutToBuffer(std::string text, std::size_t buffer_size);

// What a list fetch ended with beyond the list itself.
struct ListTrust {
  // With a release key: the manifest the list was accepted with.
  std::shared_ptr<const signing::ReleaseManifest> manifest;
  // Why the last signed list was refused; None when none was.
  TrustRefusal refusal = TrustRefusal::None;
};

// The list from the first of the four addresses that answers (and, with a
// release key, whose list its manifest vouches for); false (error holds the
// last client error text, trust.refusal the last refusal) when none did.
bool FetchPatchList(const SessionServices& services, int attempts, int connect_s, int data_s,
                    std::uint32_t installed_version, PatchList& list, std::string& error,
                    ListTrust& trust);

// The numbered error message of a download that did not complete.
struct DownloadFailure {
  int number = 0;
  std::string text;
};
// A full disk and files the core could not write have their own number and
// the text the download showed; every other failure is the network's:
// network_number with network_text.
DownloadFailure DownloadFailureFor(const dlctl::DownloadOutcome& outcome, int network_number,
                                   std::string network_text);

// The session worker (run mode 0). Micro argument and download directory
// come from services.context.
void RunUpdateSession(ui::Dialog& dialog, SessionState& state, const SessionServices& services);

}  // namespace kestra::app
