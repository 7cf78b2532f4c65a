/*
 * Downloads and installs an expansion or resource pack in two steps that share one SessionState.
 * RunPackFlow, the worker, picks the pack from the settings and fetches the patch list only for
 * its countdown. With a release key it also fetches and checks the installer's signed manifest. It
 * then downloads the installer, hashing it as it is written, and closes the dialog unless
 * state.expansion_result turned true. InstallPack then runs on the dialog's thread: it rechecks
 * the installer against the stored manifest and digest, runs it, and completes on exit code 0.
 */
#include "updater/app/packs.h"

#include "platform/fs.h"
#include "platform/process.h"
#include "updater/app/dialog.h"
#include "updater/config/settings.h"
#include "updater/config/update_context.h"
#include "updater/config/urls.h"
#include "updater/log/log.h"
#include "updater/ui/dialog.h"
#include "updater/ui/update_error_numbers.h"

namespace kestra::app {
namespace {

constexpr char kNoticeCaption[] = "提示";
constexpr char kNoPack[] = "没有发现需要更新的资料片";
constexpr char kPackError[] = "资料片更新发生错误";
constexpr char kCheckingVersion[] = "正在检查当前版本号...";
constexpr char kFetchingList[] = "正在获取更新列表...";
constexpr char kListFailed[] = "获取更新列表失败，%s";
constexpr char kDownloadFailed[] = "下载%s失败";

// Replaces the first "%s" of format with value, then cuts the result to kListErrorBuffer; each
// format passed in this file holds exactly one "%s".
std::string WithValue(const char* format, const std::string& value) {
  std::string text(format);
  text.replace(text.find("%s"), 2, value);
  return CutToBuffer(std::move(text), kListErrorBuffer);
}

void PostText(ui::Dialog& dialog, ui::WParam which, std::string_view text) {
  dialog.Post(kMsgStatusText, which, NewTextParam(text));
}

}  // namespace

// Type code 1 reads "SdExp", every other code "HdExp". The pack is wanted only when a check file
// is named and, joined directly onto install_root, does not exist yet; name and url are filled
// only in that case.
bool FindExpansionPack(int type_code, const std::string& install_root, PackDescriptor& pack) {
  pack.section = type_code == 1 ? "SdExp" : "HdExp";
  pack.check_file = config::ReadSetting(install_root, "", pack.section, "ExpCheckFile", "");
  if (pack.check_file.empty()) return false;
  if (platform::fs::Exists(install_root + pack.check_file)) return false;
  pack.display_name = config::ReadSetting(install_root, "", pack.section, "ExpCheckName", "资源包");
  pack.installer_url = config::ReadSetting(install_root, "", pack.section, "ExpUrl", "");
  return true;
}

// Never fails: -1 picks "SdRes", any other code "HdRes". check_file stays empty, and the url is
// empty when the setting is absent.
PackDescriptor FindResourcePack(int type_code, const std::string& install_root) {
  PackDescriptor pack;
  pack.section = type_code == -1 ? "SdRes" : "HdRes";
  pack.display_name = type_code == -1 ? "VandorSd版资源包" : "VandorHd版资源包";
  pack.installer_url = config::ReadSetting(install_root, "", pack.section, "ExpUrl", "");
  return pack;
}

void RunPackFlow(ui::Dialog& dialog, SessionState& state, const SessionServices& services,
                 int type_code, int run_mode) {
  PackDescriptor pack;
  // Run mode 2 takes the resource pack without a check; other modes need an expansion pack that is
  // not yet installed, else the player is told and the dialog closes.
  if (run_mode == 2) {
    pack = FindResourcePack(type_code, services.context.install_root);
  } else if (!FindExpansionPack(type_code, services.context.install_root, pack)) {
    dialog.MessageBox(kNoPack, kNoticeCaption, ui::Buttons::OK, ui::Icon::None);
    dialog.Post(kMsgClose, 0, 0);
    return;
  }
  LogInfo("开始下载资料片%s", pack.display_name.c_str());
  PostText(dialog, 1, pack.display_name);

  PostText(dialog, 0, kCheckingVersion);
  const std::uint32_t installed = services.installed_version();  // 0 is no error here

  PostText(dialog, 0, kFetchingList);
  PatchList list;
  std::string error;
  ListTrust trust;
  if (!FetchPatchList(services, 1, kPackListConnectTimeoutS, kPackListDataTimeoutS, installed,
                      list, error, trust)) {
    // A list refused by the trust check shows its refusal text under kErrorReleaseRefused; any
    // other failure shows the fetch error under kErrorNetwork.
    const bool refused = trust.refusal != TrustRefusal::None;
    std::string text = refused ? TrustRefusalText(trust.refusal) : WithValue(kListFailed, error);
    services.show_update_error(refused ? kErrorReleaseRefused : kErrorNetwork, text);
    LogError("%s", text.c_str());
    dialog.Post(kMsgClose, 0, 0);
    return;
  }
  // Only the countdown of the list is used; nothing is shared after a pack.
  dialog.Post(kMsgCountdown, 0, static_cast<ui::LParam>(list.countdown_seconds));

  const UpdateContext& context = services.context;
  services.make_directory(context.download_directory);
  // A url that names no usable file leaves the path empty: the download then
  // fails and is reported below.
  const std::string name = PackageFileName(pack.installer_url);
  state.pack_installer_path = name.empty() ? std::string() : context.download_directory + "/" + name;
  const std::string task = config::TaskUrlForPack(pack.installer_url);

  // With a release key the installer comes with its own manifest, read
  // before the download and checked against the file before it runs.
  state.pack_manifest.reset();
  if (services.release_key.present) {
    ListFetchResult fetched = services.fetch_manifest(pack.installer_url + signing::kManifestSuffix,
                                                      kPackListConnectTimeoutS, kPackListDataTimeoutS);
    SignedListCheck check;
    // Preset for a failed fetch. A fetched body replaces the whole check with
    // CheckSignedManifest's result, called with 0 as the accepted time.
    check.refusal = fetched.too_large ? TrustRefusal::ManifestTooLarge : TrustRefusal::ManifestMissing;
    if (fetched.ok) check = CheckSignedManifest(services.release_key.keys, fetched.body, pack.installer_url,
                                                services.now_ms(), 0);
    // A key file that is present but yields no keys overrides even a good manifest, so the
    // installer is refused with the key's refusal.
    if (TrustRefusal refusal = KeyRefusal(services.release_key); refusal != TrustRefusal::None) {
      check.manifest.reset();
      check.refusal = refusal;
    }
    if (check.manifest == nullptr) {
      const std::string text = InstallerRefusalText(check.refusal);
      services.show_update_error(kErrorReleaseRefused, text);
      LogError("%s", text.c_str());
      dialog.Post(kMsgClose, 0, 0);
      return;
    }
    state.pack_manifest = std::move(check.manifest);
  }

  // Reset before the download, so a true seen at the end can only have been set while
  // services.download ran.
  state.expansion_result = false;
  std::optional<std::uint64_t> max_bytes;
  if (state.pack_manifest != nullptr) max_bytes = state.pack_manifest->size;
  state.pack_installer_digest.reset();
  std::shared_ptr<WrittenPrefixHasher> hasher;
  std::function<void(std::uint64_t)> on_written_prefix;
  // The hasher follows the bytes as they are written, so InstallPack can pass its digest to
  // CheckSignedDocument instead of rereading the whole file.
  if (state.pack_manifest != nullptr && !state.pack_installer_path.empty()) {
    hasher = std::make_shared<WrittenPrefixHasher>(state.pack_installer_path);
    on_written_prefix = [hasher](std::uint64_t bytes) { hasher->Offer(bytes); };
  }
  const dlctl::DownloadOutcome outcome =
      services.download(dialog, task, context.download_directory, max_bytes, on_written_prefix);
  if (hasher != nullptr) state.pack_installer_digest = hasher->Finish();
  if (outcome.oversized) {
    // Larger than signed: stopped early, and whatever arrived goes.
    if (!state.pack_installer_path.empty()) platform::fs::RemoveFile(state.pack_installer_path);
    const std::string text = InstallerRefusedText(name);
    LogError("%s (%llu)", text.c_str(), static_cast<unsigned long long>(outcome.total_bytes));
    services.show_update_error(kErrorPackageRefused, text);
    dialog.Post(kMsgClose, 0, 0);
    return;
  }
  if (state.expansion_result) return;  // the dialog has 2029

  const std::string failed = WithValue(kDownloadFailed, pack.display_name);
  // The log always gets the download-failed text, while the dialog shows whatever number and text
  // DownloadFailureFor derives from the outcome.
  const DownloadFailure failure = DownloadFailureFor(outcome, kErrorNetwork, failed);
  services.show_update_error(failure.number, failure.text);
  LogError("%s", failed.c_str());
  dialog.Post(kMsgClose, 0, 0);
}

// Returns -1 for an empty path or split, a failed start, or a wait with no code; otherwise the
// installer's exit code.
int RunInstallerProgram(const std::string& installer_path, const std::string& install_root) {
  if (installer_path.empty()) return -1;
  // A downloaded file carries no run permission on this platform.
  platform::fs::SetExecutable(installer_path);
  std::vector<std::string> argv = platform::process::SplitCommandLine(installer_path);
  if (argv.empty()) return -1;
  argv[0] = platform::fs::NativePath(argv[0]);
  platform::process::StartOptions options;
  options.working_directory = platform::fs::NativePath(install_root);
  auto pid = platform::process::Start(argv, options);
  if (!pid) return -1;
  return platform::process::Wait(*pid, -1).value_or(-1);
}

void InstallPack(CkestraDlg& dialog, SessionState& state, const InstallServices& services,
                 const InstallerRunner& run_installer) {
  // Cancel is hidden and disabled before the check, so the install cannot be stopped from here on,
  // even when the check refuses.
  dialog.SetVisible(kIdCancel, false);
  dialog.set_cancel_allowed(false);
  dialog.set_installing(true);
  if (state.pack_manifest != nullptr) {
    const FileCheck check = state.pack_installer_path.empty()
                                ? FileCheck::Unreadable
                                : CheckSignedDocument(*state.pack_manifest, state.pack_installer_path,
                                                      state.pack_installer_digest.get());
    if (check != FileCheck::Ok) {
      if (!state.pack_installer_path.empty()) platform::fs::RemoveFile(state.pack_installer_path);
      const std::string text = InstallerRefusedText(PackageFileName(state.pack_installer_path));
      LogError("%s (%d)", text.c_str(), static_cast<int>(check));
      services.show_update_error(kErrorPackageRefused, text);
      dialog.Post(kMsgClose, 0, 0);
      return;
    }
  }
  // Only exit code 0 completes like an update; any other code, -1 from a failed start included,
  // shows the pack error.
  if (run_installer(state.pack_installer_path) == 0) {
    Complete(dialog, state, services);
    return;
  }
  LogError("%s", kPackError);
  dialog.MessageBox(kPackError, kNoticeCaption, ui::Buttons::OK, ui::Icon::None);
  dialog.Post(kMsgClose, 0, 0);
}

}  // namespace kestra::app
