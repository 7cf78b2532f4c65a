/*
 * Runs one package through the updater's own apply path from the command-line tool. It fills the
 * process-wide update context from the installation's files as start-up would, opens log channel
 * 0, and splits the package path into folder and file name. It then passes the folder and name to
 * patch::ApplyPackage with a UI that only forwards package-read progress. The context and the log
 * are set before ApplyPackage runs, and the log is closed again whatever the outcome.
 */
#include "tools/pack/apply_command.h"

#include <cstdio>

#include "platform/fs.h"
#include "updater/config/settings.h"
#include "updater/config/update_context.h"
#include "updater/log/log.h"
#include "updater/patch/apply_package.h"
#include "updater/patch/client_check.h"
#include "updater/patch/patch_ui.h"

namespace kestra::pack {

namespace {

// Forwards the count of package bytes read, and the package size, to the caller's progress
// callback when one is set.
class ToolPatchUi : public patch::PlainPatchUi {
 public:
  explicit ToolPatchUi(const ApplyOptions& options) : options_(options) {}
  void ShowPackageRead(std::uint64_t read, std::uint64_t size) override {
    if (options_.progress) options_.progress(read, size);
  }

 private:
  const ApplyOptions& options_;
};

}  // namespace

bool RunApply(const ApplyOptions& options) {
  UpdateContext& context = MutableContext();
  // ApplyOptions holds the root without a trailing "/". It is added here, and the same form serves
  // as the log base directory when no log folder is given.
  context.install_root = options.root + "/";
  context.micro_argument = options.micro_argument;
  context.resource_set_flags = options.flags_override >= 0
                                   ? static_cast<std::uint32_t>(options.flags_override)
                                   : patch::CheckResourceSets(options.root);
  context.update_version = config::ReadVersion(context.install_root, "update.ini");
  context.sub_version = config::ReadSubVersion(context.install_root);
  context.micro_flag = config::ReadMicroFlag(context.install_root);
  context.base_resource_version = config::ReadVersion(context.install_root, "res.ini");
  context.hd_resource_version = config::ReadVersion(context.install_root, "hdres/res.ini");

  if (!options.log_dir.empty()) platform::fs::MakeDirectories(options.log_dir);
  log::SetLogBaseDir(options.log_dir.empty() ? context.install_root : options.log_dir + "/");
  log::OpenChannel(0, "kestra.log", "KestraTool");

  // Without any separator, the package is taken from the current directory ".".
  const std::size_t slash = options.package.find_last_of("/\\");
  const std::string directory =
      slash == std::string::npos ? std::string(".") : options.package.substr(0, slash);
  const std::string file_name =
      slash == std::string::npos ? options.package : options.package.substr(slash + 1);
  context.download_directory = directory;

  ToolPatchUi ui(options);
  const bool ok = patch::ApplyPackage(file_name, options.version, directory,
                                      context.install_root, ui);
  log::CloseAll();
  return ok;
}

}  // namespace kestra::pack
