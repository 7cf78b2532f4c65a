/*
 * Installs the downloaded packages, finishes the update, and runs the completion countdown.
 * InstallPackages first checks each package against a signed manifest when there is one. It then
 * restores a backup if the sub-version asks for it, applies the ordinary packages in list order,
 * updates resource versions, and applies a micro patch only after backing up for it. Complete then
 * either starts the client at once or arms the countdown timer. Before arming it, it may replace
 * the finished session worker with a sharing worker. WorkerDone lets Complete wait for that worker
 * without holding the session lock. Each outside effect goes through InstallServices, so
 * DefaultInstallServices decides what really happens.
 */
#include "updater/app/install.h"

#include <chrono>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/process.h"
#include "updater/app/dialog.h"
#include "updater/app/error_report.h"
#include "updater/app/package_guard.h"
#include "updater/config/settings.h"
#include "updater/config/update_context.h"
#include "updater/log/log.h"
#include "updater/patch/apply_package.h"
#include "updater/patch/backup.h"
#include "updater/patch/patch_ui.h"
#include "updater/ui/update_error_numbers.h"

namespace kestra::app {
namespace {

constexpr char kErrorCaption[] = "错误";
constexpr char kRestoring[] = "正在恢复备份文件...";
constexpr char kRestoreQuestion[] = "恢复备份文件失败,请您先关闭正在运行的客户端，再重试。";
constexpr char kRestoreFailed[] = "恢复备份文件失败";
constexpr char kBackingUp[] = "正在备份文件...";
constexpr char kBackupQuestion[] = "创建备份文件失败,请您先关闭正在运行的客户端，再重试。";
constexpr char kBackupFailed[] = "创建备份文件失败";
constexpr char kClosing[] = "关闭中...";
constexpr char kInstallingLabel[] = "安装中";
constexpr char kSuccess[] = "更新成功!";
constexpr char kSuccessCaption[] = "恭喜";
constexpr char kUrlError[] = "url错误";
constexpr char kDiskFull[] = "硬盘空间不够，请清理硬盘。";
constexpr char kGuardFailed[] = "无法备份更新将改动的文件，更新未进行。请先关闭正在运行的客户端，再重试。";

// Retry/Cancel until step succeeds; on Cancel the numbered error 21 and the
// end of the dialog's loop (no client start). False on Cancel.
bool RetryOrGiveUp(CkestraDlg& dialog, const InstallServices& services,
                   const std::function<bool()>& step, const char* question, const char* failed) {
  // step is tried again on each Retry, with no limit. Only Cancel leaves the loop.
  while (!step()) {
    if (dialog.MessageBox(question, kErrorCaption, ui::Buttons::RetryCancel, ui::Icon::None) ==
        ui::Answer::Retry)
      continue;
    services.show_update_error(kErrorBackup, failed);
    // EndDialog(0) ends the dialog without posting a close message, so no client is started.
    dialog.EndDialog(0);
    return false;
  }
  return true;
}

// One package; on failure the repair offer and the close.
bool ApplyOne(CkestraDlg& dialog, const InstallServices& services, const PatchEntry& entry) {
  // A URL that yields no file name fails without calling apply_package, and then leads to the same
  // repair offer and close.
  const std::string name = PackageFileName(entry.url);
  dialog.SetStatusText(kIdPackageName, name);
  if (!name.empty() && services.apply_package(dialog, name, entry.version)) return true;
  dialog.SetStatusText(kIdStatusLine, kClosing);
  services.offer_repair(dialog);
  // The close is posted, so it takes effect once the message loop runs again.
  dialog.Post(kMsgClose, 0, 0);
  return false;
}

void ShowSuccessAndStartClient(CkestraDlg& dialog, const InstallServices& services) {
  // The success box is modal. The close is posted after the user confirms it, and the client is
  // started before that posted close is handled.
  dialog.MessageBox(kSuccess, kSuccessCaption, ui::Buttons::OK, ui::Icon::Info);
  dialog.Post(kMsgClose, 1, 0);
  services.start_client();
}

// With a signed list, every downloaded package against its manifest before
// anything is installed; a package that differs is deleted.
bool PackagesAreSigned(CkestraDlg& dialog, SessionState& state, const InstallServices& services) {
  // Without a release manifest, checking is skipped and every package passes.
  if (state.release_manifest == nullptr) return true;
  for (const PatchEntry& entry : state.patch_list) {
    const std::string name = PackageFileName(entry.url);
    const std::string file = services.context.download_directory + "/" + name;
    // Uses whatever hashing was done during the download, which can be null. The count of bytes
    // already hashed is only logged here.
    const std::shared_ptr<const PartialDigest> digest = state.FinishHashing(file);
    const PartialDigest* partial = digest.get();
    if (partial != nullptr)
      LogInfo("更新包%s下载时已计算SHA-256的%llu字节", name.c_str(), static_cast<unsigned long long>(partial->hashed));
    const FileCheck check = name.empty() ? FileCheck::Unlisted
                                         : CheckDownloadedFile(*state.release_manifest, entry.url, file, partial);
    if (check == FileCheck::Ok) continue;
    // A package that fails the check is removed so that a later run downloads it again. The first
    // failure stops the whole install.
    if (!name.empty()) platform::fs::RemoveFile(file);
    const std::string text = PackageRefusedText(name);
    LogError("%s (%d)", text.c_str(), static_cast<int>(check));
    services.show_update_error(kErrorPackageRefused, text);
    dialog.Post(kMsgClose, 0, 0);
    return false;
  }
  return true;
}

}  // namespace

void WorkerDone::Reset() {
  std::lock_guard lock(mutex_);
  done_ = false;
}

void WorkerDone::Set() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  // Notifying after the lock is released lets a waiter take the mutex at once.
  cv_.notify_all();
}

// Returns the value of done_ when the wait ends: true as soon as Set was called, false if ms
// milliseconds pass first.
bool WorkerDone::WaitFor(int ms) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
}

WorkerDone& MainWorkerDone() {
  // Allocated once and never freed, so a detached worker can still call Set after the dialog is
  // gone.
  static WorkerDone* done = new WorkerDone;  // outlives abandoned workers
  return *done;
}

bool StartClientProgram(const UpdateContext& context) {
  platform::process::StartOptions options;
  // The client runs in the installation directory. A start failure is logged and the bool result
  // is otherwise dropped by start_client.
  options.working_directory = platform::fs::NativePath(context.install_root);
  auto pid = platform::process::Start(
      {platform::fs::NativePath(context.install_root + context.client_program)}, options);
  if (!pid) {
    LogError("启动客户端失败: %s", (context.install_root + context.client_program).c_str());
    return false;
  }
  return true;
}

InstallServices DefaultInstallServices(SessionState& state, SessionServices session_services) {
  InstallServices s;
  s.context = session_services.context;
  // Each lambda captures its own copy of the context. state, however, is captured by reference, so
  // the SessionState must outlive these services and any sharing worker they start.
  s.read_sub_version = [context = s.context] {
    return config::ReadSubVersion(context.install_root);
  };
  s.restore_backup = [] { return patch::RestoreBackup(); };
  s.backup_for_micro_patch = [](const PatchEntry& micro) {
    return patch::BackupForMicroPatch(micro.version, micro.micro_number);
  };
  s.apply_package = [context = s.context](ui::Dialog& dialog, std::string_view name,
                                          std::uint32_t version) {
    patch::DialogPatchUi ui(dialog, [](int number, std::string_view text) {
      ShowUpdateError(number, text);
    });
    // Never applied without its copies; nothing is touched when they (and
    // the package's largest write) do not fit.
    PackageGuard guard(context.install_root, context.download_directory);
    // Records the files the package will touch, before the guard saves copies of them.
    const PackageTouch touch = PackageGuard::Touched(version, name, context.download_directory);
    const GuardResult saved = guard.Save(touch);
    if (saved != GuardResult::Saved) {
      // A package that cannot be read is reported as the reader words it.
      const std::string text = saved == GuardResult::Unreadable ? touch.error_text
                               : saved == GuardResult::NoSpace  ? std::string(kDiskFull)
                                                                : std::string(kGuardFailed);
      ui.Ask(text, saved == GuardResult::Unreadable ? "" : kErrorCaption, ui::Buttons::OK,
             ui::Icon::Error);
      return false;
    }
    const bool applied =
        patch::ApplyPackage(name, version, context.download_directory, context.install_root, ui);
    // A successful apply keeps the changes. A failed one restores the saved copies, and the log
    // line appears only when that restore succeeds.
    if (applied) {
      guard.Commit();
    } else if (guard.Restore()) {
      LogInfo("%s 未能更新, 已还原该更新包改动的文件", std::string(name).c_str());
    }
    return applied;
  };
  s.read_update_version = [context = s.context] {
    return config::ReadVersion(context.install_root, "");
  };
  s.write_resource_version = [context = s.context](std::uint32_t version, std::string_view file) {
    return config::WriteResourceVersion(context.install_root, version, file);
  };
  s.show_update_error = [](int number, std::string_view text) { ShowUpdateError(number, text); };
  s.offer_repair = [](ui::Dialog& dialog) { OfferRepair(dialog); };
  s.start_client = [context = s.context] { StartClientProgram(context); };
  s.random = [] { return static_cast<unsigned>(std::rand()); };
  s.wait_worker_end = [](int ms) { return MainWorkerDone().WaitFor(ms); };
  // Reset comes before the thread starts, and Set comes after RunSharingWorker returns.
  // wait_worker_end therefore waits for this particular worker.
  s.start_sharing_worker = [&state, session_services](CkestraDlg& dialog) {
    MainWorkerDone().Reset();
    return std::thread([&state, &dialog, session_services] {
      RunSharingWorker(dialog, state, session_services);
      MainWorkerDone().Set();
    });
  };
  return s;
}

int SharingPick(int sharing_mode, std::size_t entries, unsigned random) {
  // Mode 1 always shares the first entry. Mode 2 picks r = random % entries and shares nothing
  // when r falls on the last index. For example, with 4 entries a random value of 5 picks 1, while
  // 7 gives r = 3 and so -1. With one entry, mode 2 never shares.
  if (entries == 0) return -1;
  if (sharing_mode == 1) return 0;
  if (sharing_mode == 2) {
    std::size_t r = random % entries;
    return r < entries - 1 ? static_cast<int>(r) : -1;
  }
  return -1;
}

void InstallPackages(CkestraDlg& dialog, SessionState& state, const InstallServices& services) {
  const UpdateContext& context = services.context;
  if (!PackagesAreSigned(dialog, state, services)) return;

  const int sub_version = services.read_sub_version();
  // Both 0 and -1 mean no restore is needed.
  if (sub_version != 0 && sub_version != -1) {
    dialog.SetStatusText(kIdStatusLine, kRestoring);
    dialog.PumpMessages();
    if (!RetryOrGiveUp(dialog, services, services.restore_backup, kRestoreQuestion,
                       kRestoreFailed))
      return;
  }

  // The patch list is complete: the session wrote it before its downloads.
  const std::vector<PatchEntry>& entries = state.patch_list;
  const std::size_t n = entries.size();
  const PatchEntry* micro_patch = nullptr;
  std::size_t applied = 0;
  for (const PatchEntry& entry : entries) {
    // The first entry with a micro number ends the ordinary loop. Entries after it are not applied
    // here.
    if (entry.micro_number > 0) {
      micro_patch = &entry;
      break;
    }
    if (!ApplyOne(dialog, services, entry)) return;
    ++applied;
    // Progress counts applied entries out of the whole list. For example, with 4 entries one
    // applied package gives 25.
    dialog.SetProgress(kIdInstallBar, static_cast<int>(100 * applied / n));
  }

  // The packages may have replaced update.ini.
  const std::uint32_t version = services.read_update_version();
  // Bit 0 of the flags controls the base res.ini and bit 1 controls the HD copy. Each is written
  // only when it is older than the freshly read update version.
  if ((context.resource_set_flags & 1u) && context.base_resource_version < version)
    services.write_resource_version(version, "res.ini");
  if ((context.resource_set_flags & 2u) && context.hd_resource_version < version)
    services.write_resource_version(version, "hdres/res.ini");

  const int micro = context.micro_argument;
  // The micro patch is applied only when the command line gave a micro argument other than 0 or
  // -1, and a micro entry was found.
  if (micro != 0 && micro != -1 && micro_patch != nullptr) {
    dialog.SetStatusText(kIdStatusLine, kBackingUp);
    dialog.PumpMessages();
    const PatchEntry& patch = *micro_patch;
    if (!RetryOrGiveUp(dialog, services, [&] { return services.backup_for_micro_patch(patch); },
                       kBackupQuestion, kBackupFailed))
      return;
    if (!ApplyOne(dialog, services, patch)) return;
    // applied + 1 counts the micro patch in the bar.
    dialog.SetProgress(kIdInstallBar, static_cast<int>(100 * (applied + 1) / n));
  }

  Complete(dialog, state, services);
}

void Complete(CkestraDlg& dialog, SessionState& state, const InstallServices& services) {
  // Setting finishing first makes OnDownloadFinished ignore any repeat of the finish message.
  dialog.set_finishing(true);
  dialog.SetStatusText(kIdProgressLabel, kInstallingLabel);
  dialog.SetProgress(kIdInstallBar, 0);
  dialog.SetStatusText(kIdStatusLine, "");

  // A countdown shorter than the threshold skips the timer, sharing included, and finishes at
  // once.
  if (dialog.countdown_total() < kCountdownThresholdS) {
    ShowSuccessAndStartClient(dialog, services);
    return;
  }

  const int pick = SharingPick(state.sharing_mode, state.patch_list.size(), services.random());
  if (pick >= 0) {
    state.sharing_url = state.patch_list[static_cast<std::size_t>(pick)].url;
    // The session takes the session lock once more after its last download,
    // so it is waited for without the lock held.
    std::thread& worker = dialog.worker_thread();
    bool free = true;
    // If the session does not end within kWorkerEndWaitMs, nothing is shared and only the timer is
    // started.
    if (worker.joinable()) {
      free = services.wait_worker_end(kWorkerEndWaitMs);
      // The session has returned: its thread ends at once.
      if (free) worker.join();
    }
    if (free) {
      // The new worker is assigned under the session lock, so the session state never sees two
      // workers registered at once.
      std::lock_guard lock(state.lock());
      worker = services.start_sharing_worker(dialog);
    }
  }
  dialog.SetTimer(kCountdownTimer, services.countdown_period_ms);
}

void CountdownTick(CkestraDlg& dialog, const InstallServices& services) {
  // Each tick lowers the remaining seconds by one and moves the bar. For example, with total 30
  // and 29 remaining the bar shows 3.
  const int remaining = dialog.countdown_remaining() - 1;
  dialog.set_countdown_remaining(remaining);
  const int total = dialog.countdown_total();
  if (remaining > 0) {
    dialog.SetProgress(kIdInstallBar, (total - remaining) * 100 / total);
    return;
  }
  // At zero the timer stops, the bar is filled, and the success path runs.
  dialog.KillTimer(kCountdownTimer);
  dialog.SetProgress(kIdInstallBar, 100);
  ShowSuccessAndStartClient(dialog, services);
}

void RunSharingWorker(ui::Dialog& dialog, SessionState& state, const SessionServices& services) {
  // An empty sharing URL means Complete picked nothing, so the worker ends without sharing.
  if (state.sharing_url.empty()) return;
  {
    std::lock_guard lock(state.lock());
    // Clears any cancel left over from the session so the sharing run is not stopped before it
    // starts.
    state.cancel = false;
  }
  const UpdateContext& context = services.context;
  services.make_directory(context.download_directory);
  const std::string name = PackageFileName(state.sharing_url);
  if (name.empty()) {
    dialog.MessageBox(kUrlError, patch::kDefaultCaption, ui::Buttons::OK, ui::Icon::None);
    dialog.Post(kMsgClose, 0, 0);
    return;
  }
  // The core serves the package where the update put it: the download
  // directory itself (a folder named after the package cannot even be
  // made there, the package file holds that name).
  services.share(dialog, state.sharing_url + ".data", context.download_directory);
}

}  // namespace kestra::app
