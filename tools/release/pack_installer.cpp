/*
 * Publishes an installer below the served root so that the updater finds its download task in a
 * "burrow" folder beside it. PublishPack first works out every path from the installer's address
 * relative to the served base. It then copies the installer into a per-process staging folder and
 * runs kestra-seed over a folder holding only that copy. It moves the copy and the task files into
 * place before the installer itself and, when a key is given, signs the task and the installer.
 * PackBase supplies the served base that the options carry.
 */
#include "tools/release/pack_installer.h"

#include "platform/fs.h"
#include "platform/process.h"
#include "tools/release/staging.h"
#include "updater/config/urls.h"

namespace kestra::release {
namespace {

namespace fs = platform::fs;

constexpr char kTaskSuffix[] = ".data";

// Unlike the Join in publish.cpp, an empty b still yields "a/".
std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// "packs/a.exe" gives "packs"; a bare "a.exe" gives the empty string, so Join then puts burrow at
// the root.
std::string FolderOf(const std::string& relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Where the pieces go, inside www_root.
struct PackPlan {
  std::string name;        // the installer's file name
  std::string relative;    // the installer
  std::string burrow;      // its task's folder
  std::string task_name;   // name + ".data"
};

bool PlanPack(const PackOptions& o, PackPlan& plan, std::string& error) {
  plan.name = config::UrlFileName(o.url);
  if (o.url.rfind(o.base + "/", 0) != 0 || plan.name.empty() || !IsSafeRelativePath(o.url.substr(o.base.size() + 1))) {
    error = "--url " + o.url + " names no file below " + o.base;
    return false;
  }
  plan.relative = o.url.substr(o.base.size() + 1);
  // "packs/a.exe" gives burrow "packs/burrow" and task "a.exe.data"; a top-level installer gives
  // plain "burrow".
  plan.burrow = Join(FolderOf(plan.relative), "burrow");
  plan.task_name = plan.name + kTaskSuffix;
  if (!fs::IsRegularFile(o.installer)) {
    error = "--installer " + o.installer + " is not a file";
    return false;
  }
  return true;
}

// kestra-seed makes the task of the folder that holds the installer alone.
bool BuildTask(const PackOptions& o, const PackPlan& plan, const std::string& staging, std::string& error) {
  // Two copies are made: the one in files/ is what kestra-seed hashes and later lands in burrow,
  // and the one at the staging root is the installer moved into place last. Both overwrite
  // leftovers.
  const std::string files = Join(staging, "files");
  if (!fs::MakeDirectories(files) || !fs::CopyFile(o.installer, Join(files, plan.name), true) ||
      !fs::CopyFile(o.installer, Join(staging, plan.name), true)) {
    error = "cannot copy " + o.installer + " into " + staging;
    return false;
  }
  // The cdn address is the burrow folder as served, which is where Place moves the copy the task
  // describes.
  std::vector<std::string> seed = {Join(o.tool_dir, "kestra-seed"), "make", "--files", files,
                                   "--block-size", std::to_string(o.block_size), "--out",
                                   Join(staging, "task"), "--torrent", plan.task_name, "--cdn",
                                   o.base + "/" + plan.burrow};
  for (const std::string& tracker : o.trackers) {
    seed.push_back("--tracker");
    seed.push_back(tracker);
  }
  if (o.quiet) seed.push_back("--quiet");
  // Whether kestra-seed succeeded decides the result; Run fills error on failure.
  return Run(seed, error);
}

bool MoveIn(const std::string& from, const std::string& to, std::string& error) {
  // Overwrites, so a pack published before under the same address is replaced file by file.
  if (fs::MakeDirectories(FolderOf(to)) && fs::MoveFile(from, to, true)) return true;
  error = "cannot place " + to;
  return false;
}

// The copy the core fetches from and the task first, the installer last: a
// player who finds the installer finds its task.
bool Place(const PackOptions& o, const PackPlan& plan, const std::string& staging, std::string& error) {
  const std::string burrow = Join(o.www_root, plan.burrow);
  if (!MoveIn(Join(Join(staging, "files"), plan.name), Join(burrow, plan.name), error)) return false;
  // Only plain files of task/ are moved; subfolders are skipped.
  std::optional<std::vector<fs::DirEntry>> task = fs::ListDirectory(Join(staging, "task"));
  if (!task) {
    error = "cannot read the task kestra-seed made";
    return false;
  }
  for (const fs::DirEntry& entry : *task)
    if (!entry.is_directory && !MoveIn(Join(Join(staging, "task"), entry.name), Join(burrow, entry.name), error))
      return false;
  // The installer goes last, so it only becomes visible once its copy and task are in place.
  return MoveIn(Join(staging, plan.name), Join(o.www_root, plan.relative), error);
}

}  // namespace

std::string PackBase(const std::string& url, std::string base_of_list) {
  while (!base_of_list.empty() && base_of_list.back() == '/') base_of_list.pop_back();
  if (!base_of_list.empty()) return url.rfind(base_of_list + "/", 0) == 0 ? base_of_list : std::string();
  constexpr std::string_view kScheme = "http://";
  if (url.rfind(kScheme, 0) != 0) return {};
  const std::size_t slash = url.find('/', kScheme.size());
  return slash == std::string::npos ? std::string() : url.substr(0, slash);
}

bool PublishPack(const PackOptions& o, PackResult& result, std::string& error) {
  PackPlan plan;
  if (!PlanPack(o, plan, error)) return false;
  // The process id in the name keeps two runs on the same root from sharing a staging folder; an
  // empty path means it could not be made.
  Staging staging(Join(o.www_root, ".kestra-release-" + std::to_string(platform::process::CurrentPid())));
  if (staging.path().empty()) {
    error = "cannot create a staging folder in " + o.www_root;
    return false;
  }
  if (!BuildTask(o, plan, staging.path(), error) || !Place(o, plan, staging.path(), error)) return false;
  result.installer_path = Join(o.www_root, plan.relative);
  result.task_url = config::TaskUrlForPack(o.url);
  // Without a key, nothing is signed and result.manifest_path is left untouched.
  if (!o.key) return true;
  // Both manifests name the paths the updater and the core ask for.
  const ServedRoot root{o.www_root, o.base};
  std::string task_manifest;
  // The task is signed first, and its manifest path is discarded. result.manifest_path receives
  // the installer's manifest.
  return SignFile(root, Join(plan.burrow, plan.task_name), *o.key, o.valid_for_ms, task_manifest, error) &&
         SignFile(root, plan.relative, *o.key, o.valid_for_ms, result.manifest_path, error);
}

}  // namespace kestra::release
