/*
 * Runs one patch update on a worker thread: wait for client programs, read the installed version,
 * fetch the patch list from up to four addresses, then download each package in turn. With a
 * release key, each list must arrive with a manifest that passes CheckSignedList. Every package
 * the session will fetch, including the micro patch, must be named in that manifest, and the
 * manifest's publication time is recorded so older lists are refused later. SessionServices
 * carries every outside call, so tests can replace network, disk and clock. SessionState is shared
 * with the dialog and the download flow: the worker sets the download count and list under its
 * lock, and the flow counts completed packages down through the same lock.
 */
#include "updater/app/session.h"

#include <cstdio>

#include "platform/charset.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "updater/app/dialog.h"
#include "updater/app/error_report.h"
#include "updater/app/strings.h"
#include "updater/config/endpoints.h"
#include "updater/config/settings.h"
#include "updater/config/update_context.h"
#include "updater/config/urls.h"
#include "updater/downloader_control/download_flow.h"
#include "updater/log/log.h"
#include "updater/net/comm_http.h"
#include "updater/patch/client_check.h"
#include "updater/patch/patch_ui.h"
#include "updater/ui/dialog.h"
#include "updater/ui/update_error_numbers.h"

namespace kestra::app {
namespace {

// Player and log texts. Only Formatted fills the "%s" ones, and it fills just the first
// occurrence.
constexpr char kErrorCaption[] = "错误";
constexpr char kClientsRunningLog[] = "客户端程序进程正在运行，玩家取消更新";
constexpr char kUserCancelled[] = "用户取消更新";
constexpr char kCheckingVersion[] = "正在检查当前版本号...";
constexpr char kVersionError[] = "检查当前版本号错误";
constexpr char kFetchingList[] = "正在获取更新列表...";
constexpr char kListFailed[] = "获取更新列表失败，%s";
constexpr char kNothingNewer[] = "没有补丁需要更新";
constexpr char kCancelling[] = "取消中...";
constexpr char kUrlError[] = "url错误";
constexpr char kStartingDownload[] = "开始下载 %s";
constexpr char kDownloadFailed[] = "下载%s失败";

void PostText(ui::Dialog& dialog, ui::WParam which, std::string_view text) {
  dialog.Post(kMsgStatusText, which, NewTextParam(text));
}

// Fills in the value by string replacement rather than printf, so a "%" inside the value is
// inserted as is. For example, kStartingDownload with "a.pak" and buffer 512 gives the prefix
// followed by "a.pak", cut to at most 511 bytes.
std::string Formatted(const char* format, const std::string& value, std::size_t buffer) {
  std::string text(format);
  std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return CutToBuffer(std::move(text), buffer);
}

}  // namespace

// Created on the first call, which is thread-safe for a function-local static. The object is never
// deleted, so no destructor runs at exit under a thread that still holds the reference.
SessionState& ProcessSessionState() {
  static SessionState* state = new SessionState;  // outlives abandoned workers
  return *state;
}

// Attempt 0 uses the base key unchanged; every later attempt appends attempt + 1. For example,
// attempt 2 gives the base key followed by "3".
std::string ListUrlKey(int attempt) {
  std::string key = LoadText(kTextFirstListUrlKey);
  if (attempt > 0) key += std::to_string(attempt + 1);
  return key;
}

std::string CutToBuffer(std::string text, std::size_t buffer_size) {
  // A zero size would make buffer_size - 1 wrap around, so it returns empty instead; otherwise one
  // byte is kept for the terminator.
  if (buffer_size == 0) return {};
  return platform::charset::CutGbk(std::move(text), buffer_size - 1);
}

namespace {

// Room for the status line and headers above a manifest's own bound.
constexpr std::size_t kManifestHeaderRoom = 64u << 10;

// One GET per call, on a client built for this request alone. body is filled only on success;
// error holds whatever text the client reports.
ListFetchResult FetchWithHttpClient(std::string_view url, int connect_s, int data_s, std::size_t max_bytes) {
  config::SplitUrlResult split = config::SplitUrl(url);
  NetModel::CommHttp http(split.host, split.port_text, NetModel::TimeValue{connect_s, 0},
                          NetModel::TimeValue{data_s, 0});
  http.set_max_response_bytes(max_bytes);
  http.Request(NetModel::BuildGetRequest(split.host, split.path));
  ListFetchResult result;
  result.ok = http.ok();
  result.error = http.GetError();
  // too_large is known only by comparing the error text with the client's own too-large text.
  result.too_large = result.error == NetModel::kResponseTooLargeText;
  if (result.ok) result.body = http.GetBody();
  return result;
}

}  // namespace

ListFetchResult FetchListWithHttpClient(std::string_view url, int connect_s, int data_s) {
  return FetchWithHttpClient(url, connect_s, data_s, NetModel::kMaxResponseBytes);
}

// The bound is the manifest limit plus 64 KiB of header room. A longer response sets too_large,
// which FetchPatchList reports as ManifestTooLarge instead of ManifestMissing.
ListFetchResult FetchManifestWithHttpClient(std::string_view url, int connect_s, int data_s) {
  return FetchWithHttpClient(url, connect_s, data_s, signing::kMaxManifestBytes + kManifestHeaderRoom);
}

// The lambdas capture the context or the install root by value, so the returned services do not
// depend on the caller's context staying alive.
SessionServices DefaultSessionServices(const UpdateContext& context,
                                       dlctl::DownloadSession session) {
  SessionServices s;
  s.context = context;
  s.sleep = [](std::uint32_t ms) { platform::clock::SleepMs(ms); };
  s.wait_for_clients = [](ui::Dialog& dialog) { return patch::WaitForClientPrograms(&dialog); };
  s.installed_version = [context] { return config::EffectiveInstalledVersion(context); };
  s.read_setting = [context](std::string_view key, std::string_view default_value) {
    return config::ReadSetting(context.install_root, "", "Setting", key, default_value);
  };
  s.fetch_list = FetchListWithHttpClient;
  s.fetch_manifest = FetchManifestWithHttpClient;
  // With the studio's key the core gets the installation's key file, so
  // that it refuses a task or server configuration the studio did not sign.
  const std::string key_file =
      platform::fs::Exists(context.install_root + kReleaseKeyFile) ? context.install_root + kReleaseKeyFile : "";
  // This lambda copies session before the share lambda below moves it. Swapping the two would
  // leave download holding a moved-from session.
  s.download = [session, key_file](ui::Dialog& dialog, const std::string& task, const std::string& directory,
                                   std::optional<std::uint64_t> max_bytes,
                                   const std::function<void(std::uint64_t)>& on_written_prefix) {
    dlctl::DownloadOutcome outcome;
    // Quit ends the core once its task is done. The key file path, possibly empty, and the signed
    // size go to the core with each task.
    dlctl::DownloadWithDownloader(&dialog, session, task, directory, dlctl::AfterCompletion::Quit, &outcome,
                                  {key_file, max_bytes}, on_written_prefix);
    return outcome;
  };
  s.share = [session = std::move(session), key_file](ui::Dialog& dialog, const std::string& task,
                                                     const std::string& directory) {
    // Serving continues after completion, and no outcome is collected.
    dlctl::DownloadWithDownloader(&dialog, session, task, directory, dlctl::AfterCompletion::KeepServing,
                                  nullptr, {key_file, std::nullopt});
  };
  s.show_update_error = [](int number, std::string_view text) { ShowUpdateError(number, text); };
  s.make_directory = [](const std::string& directory) {
    platform::fs::MakeDirectories(directory);  // a failure shows up in the download
  };
  s.default_task_base = config::endpoints::DefaultTaskBase();
  s.default_list_url = LoadText(kTextDefaultListUrl);
  // The keys are read once, here. A package that replaces release.pub changes the keys only for
  // services built later, while the core is handed the file path.
  s.release_key = LoadReleaseKey(context.install_root);
  s.now_ms = WallClockMs;
  s.read_accepted_time = [root = context.install_root] { return ReadAcceptedTime(root); };
  s.write_accepted_time = [root = context.install_root](std::int64_t published_ms) {
    return WriteAcceptedTime(root, published_ms);
  };
  return s;
}

DownloadFailure DownloadFailureFor(const dlctl::DownloadOutcome& outcome, int network_number,
                                   std::string network_text) {
  // disk_full() is tested first, so an outcome that also carries kWriteFileError gets the
  // disk-full number and text.
  if (outcome.disk_full())
    return {kErrorDownloadDiskFull, dlctl::ErrorText(dlctl::kDiskFull)};
  if (outcome.error_class == dlctl::kWriteFileError)
    return {kErrorClientRunning, dlctl::ErrorText(dlctl::kWriteFileError)};
  return {network_number, std::move(network_text)};
}

// Returns true at the first address whose list passes every check. A refusal from an earlier
// address stays in trust.refusal when later addresses fail only on the network, so the caller
// reports the refusal rather than the network error.
bool FetchPatchList(const SessionServices& services, int attempts, int connect_s, int data_s,
                    std::uint32_t installed_version, PatchList& list, std::string& error,
                    ListTrust& trust) {
  const ReleaseKey& key = services.release_key;
  // An unreadable key file refuses before any request is made.
  if (TrustRefusal refusal = KeyRefusal(key); refusal != TrustRefusal::None) {
    trust.refusal = refusal;
    return false;
  }
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Every key falls back to the same default URL, so when update.ini names no addresses, all
    // attempts ask the default address again.
    std::string url = services.read_setting(ListUrlKey(attempt), services.default_list_url);
    ListFetchResult fetched = services.fetch_list(url, connect_s, data_s);
    if (!fetched.ok) {
      error = fetched.error;
      continue;
    }
    // With a key, a list counts only with its manifest; a refused one may
    // come from a hostile mirror, so the next address is still tried.
    std::shared_ptr<const signing::ReleaseManifest> manifest;
    if (key.present) {
      // The manifest lives at the list URL plus the manifest suffix, and is fetched with the same
      // timeouts as the list.
      ListFetchResult signature = services.fetch_manifest(url + signing::kManifestSuffix, connect_s, data_s);
      SignedListCheck check;
      if (!signature.ok) {
        check.refusal = signature.too_large ? TrustRefusal::ManifestTooLarge : TrustRefusal::ManifestMissing;
      } else {
        // The accepted time is read again on each attempt, so a list older than the newest one
        // recorded is refused.
        check = CheckSignedList(key.keys, signature.body, url, fetched.body, services.now_ms(),
                                services.read_accepted_time());
      }
      if (check.refusal != TrustRefusal::None) {
        trust.refusal = check.refusal;
        LogError("更新列表 %s 被拒绝: %s", url.c_str(), TrustRefusalText(check.refusal).c_str());
        continue;
      }
      manifest = std::move(check.manifest);
      LogInfo("更新列表 %s 已通过签名校验 (发布时间 %lld)", url.c_str(),
              static_cast<long long>(manifest->published_ms));
    }
    // A list too large to be a list, or naming an absurd number of patches,
    // counts as an address that did not answer properly.
    PatchList parsed = ParsePatchList(fetched.body, installed_version, services.default_task_base);
    if (parsed.status != PatchListStatus::Ok) {
      error = PatchListStatusText(parsed.status);
      continue;
    }
    // Every package the list selects must be one the manifest vouches for.
    if (manifest != nullptr && FirstUnlisted(*manifest, parsed.selected) != nullptr) {
      trust.refusal = TrustRefusal::PackageUnlisted;
      continue;
    }
    list = std::move(parsed);
    trust.manifest = std::move(manifest);
    // Clears a refusal left by an earlier address.
    trust.refusal = TrustRefusal::None;
    return true;
  }
  return false;
}

namespace {

// A refusal takes precedence over the client error text. The network text is cut to
// kListErrorBuffer (256 bytes), and both paths close the dialog.
void ShowListFailure(ui::Dialog& dialog, const SessionServices& services, const std::string& error,
                     TrustRefusal refusal) {
  std::string text;
  if (refusal != TrustRefusal::None) {
    text = TrustRefusalText(refusal);
    services.show_update_error(kErrorReleaseRefused, text);
  } else {
    text = Formatted(kListFailed, error, kListErrorBuffer);
    services.show_update_error(kErrorNetwork, text);
  }
  LogError("%s", text.c_str());
  dialog.Post(kMsgClose, 0, 0);
}

}  // namespace

void RunUpdateSession(ui::Dialog& dialog, SessionState& state, const SessionServices& services) {
  const UpdateContext& context = services.context;
  // Waits kSessionStartDelayMs (1000 ms) before anything else.
  services.sleep(kSessionStartDelayMs);

  if (!services.wait_for_clients(dialog)) {
    LogError("%s", kClientsRunningLog);
    dialog.MessageBox(kUserCancelled, kErrorCaption, ui::Buttons::OK, ui::Icon::None);
    dialog.Post(kMsgClose, 0, 0);
    return;
  }

  PostText(dialog, 0, kCheckingVersion);
  const std::uint32_t installed = services.installed_version();
  // Zero means the version could not be determined. Unlike the other failures, no close is posted.
  if (installed == 0) {
    // The dialog stays open until the player cancels it.
    dialog.MessageBox(kVersionError, kErrorCaption, ui::Buttons::OK, ui::Icon::None);
    LogError("%s", kVersionError);
    return;
  }

  PostText(dialog, 0, kFetchingList);
  PatchList list;
  std::string error;
  ListTrust trust;
  if (!FetchPatchList(services, kListAttempts, kListConnectTimeoutS, kListDataTimeoutS, installed,
                      list, error, trust)) {
    ShowListFailure(dialog, services, error, trust.refusal);
    return;
  }
  // Written before any download starts, so the dialog's thread reads it only after this point.
  state.sharing_mode = list.sharing_mode;
  dialog.Post(kMsgCountdown, 0, static_cast<ui::LParam>(list.countdown_seconds));

  std::vector<PatchEntry> patches = list.selected;
  const int micro = context.micro_argument;
  // Values 0 and -1 add no package; any other value adds the micro patch the list provides for it.
  if (micro != 0 && micro != -1) patches.push_back(MicroPatchFor(list, micro));
  if (trust.manifest != nullptr) {
    // A second check is needed because the micro patch was not part of the list checked in
    // FetchPatchList. Here error may still hold an older client text, but the refusal text is what
    // gets shown.
    if (FirstUnlisted(*trust.manifest, patches) != nullptr) {
      ShowListFailure(dialog, services, error, TrustRefusal::PackageUnlisted);
      return;
    }
    // Accepted: no older list is taken from now on.
    if (trust.manifest->published_ms > services.read_accepted_time() &&
        !services.write_accepted_time(trust.manifest->published_ms))
      LogError("无法记录更新列表的发布时间");
  }

  if (patches.empty()) {
    // This branch is reached only with micro 0 or -1, since any other micro value added a patch.
    // Micro 0 goes straight to installation; -1 reports that nothing is newer.
    if (micro == 0) {
      // Installation without a package: it undoes an applied micro patch.
      dialog.Post(kMsgDownloadFinished, 0, 0);
      return;
    }
    dialog.MessageBox(kNothingNewer, patch::kDefaultCaption, ui::Buttons::OK, ui::Icon::None);
    dialog.Post(kMsgClose, 0, 0);
    return;
  }

  std::uint32_t expected;
  {
    std::lock_guard lock(state.lock());
    // expected mirrors remaining_downloads. Each package that completes must lower
    // remaining_downloads by exactly one through the flow's callback, or the loop treats the
    // download as failed or cancelled.
    state.remaining_downloads = static_cast<std::uint32_t>(patches.size());
    state.patch_list = patches;
    state.release_manifest = trust.manifest;
    expected = state.remaining_downloads;
  }

  const std::string target = context.download_directory + "/";
  for (const PatchEntry& patch : patches) {
    {
      std::lock_guard lock(state.lock());
      // Cancellation is noticed only between packages; a running download ends through the flow
      // itself.
      if (state.cancel) {
        PostText(dialog, 0, kCancelling);
        return;
      }
    }
    services.make_directory(context.download_directory);

    const std::string name = PackageFileName(patch.url);
    // An empty file name from the URL stops the whole session.
    if (name.empty()) {
      dialog.MessageBox(kUrlError, patch::kDefaultCaption, ui::Buttons::OK, ui::Icon::None);
      dialog.Post(kMsgClose, 0, 0);
      return;
    }
    PostText(dialog, 0, Formatted(kStartingDownload, name, 512));
    PostText(dialog, 1, name);
    LogInfo("-----------------------------------------");
    LogInfo("Patch %s 开始下载", name.c_str());

    // The signed size bounds what the core may announce, and a signed
    // package is hashed while it arrives, so that its check before the
    // installation has only the last bytes left to read.
    std::optional<std::uint64_t> max_bytes;
    std::shared_ptr<WrittenPrefixHasher> hasher;
    std::function<void(std::uint64_t)> on_written_prefix;
    if (trust.manifest != nullptr) {
      // A package the manifest does not find by its URL path gets no size bound, but it is still
      // hashed.
      if (const signing::ManifestFile* entry = trust.manifest->Find(config::SplitUrl(patch.url).path))
        max_bytes = entry->size;
      hasher = std::make_shared<WrittenPrefixHasher>(target + name);
      on_written_prefix = [hasher](std::uint64_t bytes) { hasher->Offer(bytes); };
    }
    const dlctl::DownloadOutcome outcome = services.download(
        dialog, config::TaskUrlForPatch(patch.url, list.task_base), target, max_bytes, on_written_prefix);
    if (hasher != nullptr) {
      std::shared_ptr<const PartialDigest> digest = hasher->Finish();
      std::lock_guard lock(state.lock());
      state.package_digests[target + name] = std::move(digest);
    }

    bool cancelled;
    {
      std::lock_guard lock(state.lock());
      // For example, with 3 packages and expected 3, a completed first download leaves remaining
      // 2, which equals 3 - 1, so the loop moves on with expected 2.
      if (state.remaining_downloads == expected - 1) {
        expected = state.remaining_downloads;
        continue;
      }
      // Read under the lock so a cancel from the dialog is seen consistently with the count just
      // checked.
      cancelled = state.cancel;
    }
    // The box is shown without the lock, so that the close handler is never
    // kept waiting by a question.
    if (!cancelled && outcome.oversized) {
      // Larger than signed: stopped before its bytes arrived, and whatever
      // did arrive goes.
      platform::fs::RemoveFile(target + name);
      const std::string text = PackageRefusedText(name);
      LogError("%s (%llu)", text.c_str(), static_cast<unsigned long long>(outcome.total_bytes));
      services.show_update_error(kErrorPackageRefused, text);
    } else if (!cancelled) {
      const std::string failed = Formatted(kDownloadFailed, name, 512);
      const DownloadFailure failure = DownloadFailureFor(outcome, kErrorPatchDownload, failed);
      services.show_update_error(failure.number, failure.text);
      LogError("%s", failed.c_str());
    }
    // Any download that did not count down ends the session here, cancelled or not.
    dialog.Post(kMsgClose, 0, 0);
    return;
  }
}

}  // namespace kestra::app
