/*
 * Publishes a new version or micro patch of the patch list into a served root. Publish reads the
 * current list and settles the base, the package path and the signability before it builds
 * anything. It then stages the tree, runs kestra-pack and kestra-seed in a staging folder, and
 * moves the task and then the package into the root. A Placed record tracks each file moved in so
 * a later failure can remove them again. Only after that does it edit the list, sign a manifest of
 * the list text, write both and read them back through the self-check, restoring the earlier list
 * on refusal. IsSafeRelativePath, IsServerBaseUrl and SignFile are also used when publishing pack
 * installers.
 */
#include "tools/release/publish.h"

#include <chrono>
#include <cstdio>

#include "platform/fs.h"
#include "platform/pipe_process.h"
#include "platform/process.h"
#include "shared/signing/release_manifest.h"
#include "tools/release/patch_list_document.h"
#include "tools/release/self_check.h"
#include "tools/release/staged_tree.h"
#include "tools/release/staging.h"
#include "updater/config/settings.h"
#include "updater/config/urls.h"
#include "updater/patch/package_format.h"

namespace kestra::release {
namespace {

// "a/b/c" gives "a/b", and a name without a slash gives the empty string.
std::string DirectoryOf(const std::string& relative) {
  std::size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// Either side may be empty without leaving a stray slash.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

std::string TrimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// Paths are split on both '/' and '\'. Absolute paths, NUL bytes, colons, and any empty, "." or
// ".." part are refused. Because the loop runs while start <= size, a trailing separator yields a
// final empty part: "a/" and "a//b" are refused, while "a/b" passes.
bool IsSafeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.find('\0') != std::string::npos || path.find(':') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == ".." || part == "." || part.empty()) return false;
    start = end + 1;
  }
  return true;
}

bool IsServerBaseUrl(const std::string& url) {
  if (url.find_first_of(" \t\r\n") != std::string::npos) return false;
  if (url.size() > config::kMaxUrlHost) return false;
  config::SplitUrlResult split = config::SplitUrl(TrimSlashes(url) + "/");
  return split.ok() && split.port_text != "0";
}

namespace {

namespace fs = platform::fs;

// What a publication builds on and where its parts go, found before anything
// is built.
struct Plan {
  std::string list_file;               // the patch list, inside www_root
  PatchListDocument list;              // as the updater sees it today
  // False means this publication starts a new list.
  bool list_exists = false;
  // Kept verbatim so an unchanged list is signed and restored byte for byte.
  std::string list_text;               // its bytes as served today
  std::optional<std::string> listed;   // the list's "#bturl"
  std::string base;                    // where www_root is served
  std::string relative;                // the package, inside www_root
  std::string package_file;
  std::string package_name;
  std::string task_dir;                // where the task lies
  std::string task_name;
  // Read even when unsigned; ManifestFiles reuses its entries only if the current key signed it.
  std::optional<std::string> previous_manifest;  // the list's manifest as it lies today
  std::string package_url() const { return base + "/" + relative; }
  ServedRoot served(const PublishOptions& o) const { return {o.www_root, base}; }
};

bool CheckFolders(const PublishOptions& o, std::string& error) {
  if (!fs::IsDirectory(o.www_root)) {
    error = "--www " + o.www_root + " is not a directory";
    return false;
  }
  for (const std::string* tree : {&o.old_tree, &o.new_tree}) {
    if (!fs::IsDirectory(*tree)) {
      error = *tree + " is not a directory";
      return false;
    }
  }
  return true;
}

bool ReadList(const PublishOptions& o, Plan& plan, std::string& error) {
  plan.list_file = Join(o.www_root, o.list_path);
  plan.list_exists = fs::Exists(plan.list_file);
  // A missing list is not an error: the publication creates it.
  if (!plan.list_exists) return true;
  const std::string& list_file = plan.list_file;
  std::string text;
  if (!fs::ReadWholeFile(list_file, text, kMaxPatchListBytes)) {
    error = "cannot read the patch list " + list_file + " (missing rights, or over " +
            std::to_string(kMaxPatchListBytes) + " bytes)";
    return false;
  }
  plan.list_text = text;
  std::string manifest;
  // A manifest that cannot be read simply leaves previous_manifest empty.
  if (fs::ReadWholeFile(list_file + signing::kManifestSuffix, manifest, signing::kMaxManifestBytes))
    plan.previous_manifest = std::move(manifest);
  if (!plan.list.Parse(text, error)) {
    error = list_file + ": " + error;
    return false;
  }
  // Appending a version line after a pair that lacks a token would make the updater read that line
  // as the missing token.
  if (plan.list.EndsIncomplete()) {
    error = list_file + ": its last entry lacks a word; a line added after it would be read as "
            "that word. Mend the list by hand first.";
    return false;
  }
  return true;
}

// Where the root is served: the list's "#bturl", else --url.
bool FindBase(const PublishOptions& o, Plan& plan, std::string& error) {
  plan.listed = plan.list.TaskBase();
  if (plan.listed) {
    const std::string& listed = *plan.listed;
    // The list's own #bturl wins. A --url given as well must match it once trailing slashes are
    // trimmed on both sides.
    plan.base = TrimSlashes(listed);
    if (!o.url.empty() && TrimSlashes(o.url) != plan.base) {
      error = "--url " + o.url + " differs from the list's #bturl " + listed;
      return false;
    }
    if (!IsServerBaseUrl(plan.base)) {
      error = plan.list_file + ": its #bturl " + listed + " is not an http://HOST[:PORT] address";
      return false;
    }
    return true;
  }
  if (!o.url.empty()) {
    plan.base = TrimSlashes(o.url);
    return true;
  }
  // Both cases fail, but the message differs for an existing list and a new one.
  error = plan.list_exists ? plan.list_file + " names no #bturl; give --url http://HOST:PORT"
                           : "a new patch list needs --url http://HOST:PORT (where --www is served)";
  return false;
}

// Which package, and where it goes: a micro patch lies beside its version's
// package, a new version beside the list; neither replaces anything.
bool ChoosePackage(const PublishOptions& o, Plan& plan, std::string& error) {
  const std::string& base = plan.base;
  std::optional<std::uint32_t> last = plan.list.LastVersion();
  if (o.micro > 0) {
    // A micro patch must carry exactly the list's last version, and there must be one.
    if (!last || *last != o.version) {
      error = "a micro patch belongs to the list's last version (" +
              (last ? config::FormatVersion(*last) : std::string("none")) + "), not " +
              config::FormatVersion(o.version);
      return false;
    }
    const ListEntry* line = plan.list.LastVersionLine();
    // A version line without an address gives an empty url, which fails the prefix test below.
    const std::string url = line->tokens.size() > 1 ? line->tokens[1] : std::string();
    if (url.rfind(base + "/", 0) != 0 || !IsSafeRelativePath(url.substr(base.size() + 1))) {
      error = "the package of " + config::FormatVersion(o.version) + " (" + url +
              ") is not on this server (" + base + ")";
      return false;
    }
    // The micro number is appended to the last package's path: "lists/p" with micro 2 gives
    // "lists/p.2", beside it.
    plan.relative = url.substr(base.size() + 1) + "." + std::to_string(o.micro);
  } else {
    // A full version must be strictly newer than the last listed one, and it goes into the list's
    // own folder.
    if (last && o.version <= *last) {
      error = "version " + config::FormatVersion(o.version) + " is not newer than the list's last, " +
              config::FormatVersion(*last);
      return false;
    }
    plan.relative = Join(DirectoryOf(o.list_path), patch::PackageFileName(o.version, 0));
  }
  const std::string& relative = plan.relative;
  plan.package_file = Join(o.www_root, relative);
  // Neither the package nor its task may exist yet, so a publication never overwrites served
  // files.
  if (fs::Exists(plan.package_file)) {
    error = plan.package_file + " exists already; a published package is never replaced";
    return false;
  }
  plan.package_name = relative.substr(relative.rfind('/') == std::string::npos ? 0 : relative.rfind('/') + 1);
  // For relative "lists/p.2", the task lies at www_root/burrow/lists/p.2.data.
  plan.task_dir = Join(Join(o.www_root, "burrow"), DirectoryOf(relative));
  plan.task_name = plan.package_name + ".data";
  if (fs::Exists(Join(plan.task_dir, plan.task_name))) {
    error = Join(plan.task_dir, plan.task_name) + " exists already";
    return false;
  }
  return true;
}

// kestra-pack makes the package into files/, kestra-seed the task of that
// folder into task/.
bool BuildPackageAndTask(const PublishOptions& o, const Plan& plan, const std::string& staging,
                         const std::string& files, std::string& error) {
  // The package is made from a copy of the new tree whose update.ini says
  // what is published.
  const std::string new_tree = Join(staging, "new");
  if (!StageTree(o.new_tree, new_tree, o.version, o.micro, error)) return false;
  // The package is written into files/ alone, so the task kestra-seed makes next covers only that
  // package.
  std::vector<std::string> pack = {Join(o.tool_dir, "kestra-pack"), "make", "--old", o.old_tree,
                                   "--new", new_tree, "--version",
                                   config::FormatVersion(o.version), "-o", Join(files, plan.package_name)};
  if (o.micro > 0) {
    pack.push_back("--micro");
    pack.push_back(std::to_string(o.micro));
  }
  if (o.quiet) pack.push_back("--quiet");
  if (!Run(pack, error)) return false;

  // The core fetches the data from the folder the task lies in.
  const std::string cdn = Join(plan.base + "/burrow", DirectoryOf(plan.relative));
  std::vector<std::string> seed = {Join(o.tool_dir, "kestra-seed"), "make", "--files", files,
                                   "--block-size", std::to_string(o.block_size), "--out",
                                   Join(staging, "task"), "--torrent", plan.task_name, "--cdn",
                                   cdn};
  for (const std::string& tracker : o.trackers) {
    seed.push_back("--tracker");
    seed.push_back(tracker);
  }
  if (o.quiet) seed.push_back("--quiet");
  return Run(seed, error);
}

// The files moved into the root so far, removed again when a later step
// fails.
class Placed {
 public:
  void Add(std::string path) { paths_.push_back(std::move(path)); }
  void Undo() {
    for (const std::string& p : paths_) fs::RemoveFile(p);
  }

 private:
  std::vector<std::string> paths_;
};

// Directories in the staged task are skipped. An existing destination is refused, and the move
// never overwrites.
bool PlaceTask(const PublishOptions& o, const Plan& plan, const std::string& staged_task, Placed& placed,
               std::string& error) {
  const std::string package_dir = Join(o.www_root, DirectoryOf(plan.relative));
  std::optional<std::vector<fs::DirEntry>> task_files = fs::ListDirectory(staged_task);
  if (!task_files || !fs::MakeDirectories(plan.task_dir) || !fs::MakeDirectories(package_dir)) {
    error = "cannot lay out " + plan.task_dir;
    return false;
  }
  for (const fs::DirEntry& entry : *task_files) {
    if (entry.is_directory) continue;
    const std::string to = Join(plan.task_dir, entry.name);
    if (fs::Exists(to) || !fs::MoveFile(Join(staged_task, entry.name), to, false)) {
      error = "cannot place " + to;
      return false;
    }
    placed.Add(to);
    // The torrent and seed also lie beside the package: sharing hands the
    // core the package address plus ".data".
    if (entry.name.rfind(plan.task_name, 0) == 0) {
      const std::string beside = Join(package_dir, entry.name);
      if (!fs::CopyFile(to, beside, true)) {
        error = "cannot place " + beside;
        return false;
      }
      placed.Add(beside);
    }
  }
  return true;
}

bool PlacePackage(const Plan& plan, const std::string& staged, Placed& placed, std::string& error) {
  // The move does not overwrite, and the path is recorded only once it has succeeded.
  if (!fs::MoveFile(staged, plan.package_file, false)) {
    error = "cannot place " + plan.package_file;
    return false;
  }
  placed.Add(plan.package_file);
  return true;
}

// The list gets the version's line (and the address and control line it
// lacks). False when it stays as it is.
bool EditList(const PublishOptions& o, Plan& plan) {
  // The list stays unchanged only for a micro patch with no sharing or countdown option on a list
  // that already has a #bturl. In that case the patch is found by lying beside the last package,
  // not by a line.
  if (!(o.micro == 0 || o.sharing_mode || o.countdown_seconds || !plan.listed)) return false;
  PatchListDocument& list = plan.list;
  if (!plan.listed) list.SetTaskBase(plan.base);
  // A control pair is written when either option is given or none exists. An option left unset
  // takes its default rather than the current value.
  if (o.sharing_mode || o.countdown_seconds || !list.HasControlLine()) {
    list.SetControl(o.sharing_mode.value_or(kDefaultSharingMode),
                    o.countdown_seconds.value_or(kDefaultCountdownSeconds));
  }
  if (o.micro == 0) list.AppendVersion(o.version, plan.package_url());
  return true;
}

// Written whole through a temporary file.
bool WriteThroughTemp(const std::string& file, const std::string& text, const std::string& temp,
                      std::string& error) {
  // The text goes whole into temp, which is then moved over the file; a missing folder is created
  // first.
  const std::string folder = DirectoryOf(file);
  if ((!folder.empty() && !fs::MakeDirectories(folder)) || !fs::WriteWholeFile(temp, text) ||
      !fs::MoveFile(temp, file, true)) {
    error = "cannot write " + file;
    return false;
  }
  return true;
}

// The files a manifest names, each once: a package signed before keeps the
// size and digest it was signed with (so one changed on the server since is
// found by the self-check rather than signed anew), a new one is hashed.
class ManifestFiles {
 public:
  // This reads o.key, so it may only be built when a key is given. Old entries are reused only
  // when the previous manifest verifies with that key's public half.
  ManifestFiles(const PublishOptions& o, const Plan& plan) : o_(o), served_(plan.served(o)) {
    if (!plan.previous_manifest) return;
    const signing::ManifestRead read = signing::ReadManifest(*plan.previous_manifest);
    if (read.SignedBy(o.key->Public())) signed_before_ = read.manifest.files;
  }

  // Entries are deduplicated by served path. A previously signed entry is reused as is; otherwise
  // the file is hashed with no size limit.
  bool Add(const std::string& relative, signing::ReleaseManifest& manifest, std::string& error) const {
    const std::string path = served_.ServerPathOf(relative);
    if (manifest.Find(path) != nullptr) return true;
    for (const signing::ManifestFile& before : signed_before_) {
      if (before.path != path) continue;
      manifest.files.push_back(before);
      return true;
    }
    const std::string file = Join(o_.www_root, relative);
    std::optional<signing::FileDigest> digest = signing::Sha256OfFile(file, UINT64_MAX);
    if (!digest || !signing::IsManifestPath(path)) {
      error = "cannot sign " + file + " (missing, unreadable, or its name has blanks)";
      return false;
    }
    manifest.files.push_back({path, digest->size, digest->sha256});
    return true;
  }

 private:
  // Held by reference, so this must not outlive the options it was built from.
  const PublishOptions& o_;
  ServedRoot served_;
  std::vector<signing::ManifestFile> signed_before_;
};

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A signed list vouches for every package it names: each must lie in this
// root. Found out before anything is built.
bool CheckSignable(const PublishOptions& o, const Plan& plan, std::string& error) {
  // Without a key nothing is signed, so any list passes.
  if (!o.key) return true;
  for (const ListEntry& entry : plan.list.entries()) {
    if (KindOf(entry) != EntryKind::Version || entry.tokens.size() < 2) continue;
    const std::string& url = entry.tokens[1];
    // A url outside the base yields an empty relative path, which IsSafeRelativePath refuses.
    const std::string relative = url.rfind(plan.base + "/", 0) == 0 ? url.substr(plan.base.size() + 1) : "";
    if (!IsSafeRelativePath(relative)) {
      error = "the list names " + url + ", which is not on this server (" + plan.base + "): it cannot be signed";
      return false;
    }
    if (!fs::IsRegularFile(Join(o.www_root, relative))) {
      error = "the list names " + url + ", which is not in " + o.www_root + ": it cannot be signed";
      return false;
    }
  }
  return true;
}

// The manifest of the list text: every package its version lines name, and
// every micro patch that lies beside the last version's package.
bool BuildManifest(const PublishOptions& o, const Plan& plan, const std::string& list_text,
                   std::string& signed_text, std::string& error) {
  const ManifestFiles files(o, plan);
  signing::ReleaseManifest manifest;
  manifest.path = plan.served(o).ServerPathOf(o.list_path);
  manifest.published_ms = NowMs();
  manifest.expires_ms = manifest.published_ms + o.valid_for_ms;
  // Size and digest are taken from the text about to be written, not from the list file on disk.
  manifest.size = list_text.size();
  manifest.sha256 = signing::Sha256(list_text);
  std::string last_relative;
  for (const ListEntry& entry : plan.list.entries()) {
    if (KindOf(entry) != EntryKind::Version || entry.tokens.size() < 2) continue;
    const std::string& url = entry.tokens[1];
    if (url.rfind(plan.base + "/", 0) != 0 || !IsSafeRelativePath(url.substr(plan.base.size() + 1))) {
      error = "the list names " + url + ", which is not on this server (" + plan.base + "): it cannot be signed";
      return false;
    }
    // After the loop, this holds the package of the last version line.
    last_relative = url.substr(plan.base.size() + 1);
    if (!files.Add(last_relative, manifest, error)) return false;
  }
  if (!last_relative.empty()) {
    const std::string folder = DirectoryOf(last_relative);
    const std::string name = last_relative.substr(folder.empty() ? 0 : folder.size() + 1);
    std::optional<std::vector<fs::DirEntry>> beside = fs::ListDirectory(Join(o.www_root, folder));
    for (const fs::DirEntry& e : beside.value_or(std::vector<fs::DirEntry>{})) {
      // With package name "p", entries "p.1" and "p.12" count as micro patches, while "p.", "p.x"
      // and "p.1a" do not. A folder that cannot be listed adds nothing.
      const std::string number = e.name.size() > name.size() + 1 && e.name.rfind(name + ".", 0) == 0
                                     ? e.name.substr(name.size() + 1)
                                     : std::string();
      if (e.is_directory || number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        continue;
      if (!files.Add(Join(folder, e.name), manifest, error)) return false;
    }
  }
  signed_text = signing::SignedManifest(manifest, *o.key);
  // SignedManifest returns an empty text when signing fails.
  if (signed_text.empty()) {
    error = "cannot sign the manifest";
    return false;
  }
  return true;
}

}  // namespace

bool SignFile(const ServedRoot& root, const std::string& relative, const signing::PrivateKey& key,
              std::int64_t valid_for_ms, std::string& manifest_path, std::string& error) {
  // Each file gets its own manifest beside it, with kManifestSuffix appended to its name.
  const std::string file = Join(root.www_root, relative);
  std::optional<signing::FileDigest> digest = signing::Sha256OfFile(file, UINT64_MAX);
  signing::ReleaseManifest manifest;
  manifest.path = root.ServerPathOf(relative);
  if (!digest || !signing::IsManifestPath(manifest.path)) {
    error = "cannot sign " + file + " (missing, unreadable, or its name has blanks)";
    return false;
  }
  manifest.published_ms = NowMs();
  manifest.expires_ms = manifest.published_ms + valid_for_ms;
  manifest.size = digest->size;
  manifest.sha256 = digest->sha256;
  const std::string text = signing::SignedManifest(manifest, key);
  // manifest_path is filled before the write, so the caller learns the path even when writing
  // fails.
  manifest_path = file + signing::kManifestSuffix;
  if (text.empty()) {
    error = "cannot sign the manifest";
    return false;
  }
  return WriteThroughTemp(manifest_path, text, manifest_path + ".new", error);
}

namespace {

bool SignTask(const PublishOptions& o, const Plan& plan, Placed& placed, std::string& error) {
  const std::string folder = DirectoryOf(plan.relative);
  // For folder "lists", the manifests go to burrow/lists/T and lists/T, where T is task_name. Each
  // is recorded in placed so Undo removes it.
  for (const std::string& relative : {Join(Join("burrow", folder), plan.task_name), Join(folder, plan.task_name)}) {
    std::string manifest_path;
    if (!SignFile(plan.served(o), relative, *o.key, o.valid_for_ms, manifest_path, error)) return false;
    placed.Add(manifest_path);
  }
  return true;
}

// The list and its manifest as they lay before a publication, put back
// when its self-check refuses it.
class ListAsItWas {
 public:
  explicit ListAsItWas(const Plan& plan)
      : list_file_(plan.list_file),
        list_(plan.list_exists ? std::optional<std::string>(plan.list_text) : std::nullopt),
        manifest_(plan.previous_manifest) {}

  // Both restores reuse one temp path one after the other. A part that did not exist before is
  // removed instead of rewritten.
  void Restore(const std::string& temp) const {
    PutBack(list_file_, list_, temp);
    PutBack(list_file_ + signing::kManifestSuffix, manifest_, temp);
  }

 private:
  static void PutBack(const std::string& file, const std::optional<std::string>& text, const std::string& temp) {
    std::string ignored;
    if (text) {
      // Errors are ignored: restoring is best effort after a failure already reported.
      WriteThroughTemp(file, *text, temp, ignored);
    } else {
      fs::RemoveFile(file);
    }
  }

  std::string list_file_;
  std::optional<std::string> list_;
  std::optional<std::string> manifest_;
};

}  // namespace

bool Publish(const PublishOptions& o, PublishResult& result, std::string& error) {
  Plan plan;
  if (!CheckFolders(o, error) || !ReadList(o, plan, error) || !FindBase(o, plan, error) ||
      !ChoosePackage(o, plan, error) || !CheckSignable(o, plan, error))
    return false;
  // Checked against the list first: its refusals say more.
  if (std::optional<std::string> refused = CheckTreeSettings(o.new_tree, o.version, o.micro)) {
    error = *refused;
    return false;
  }

  Staging staging(Join(o.www_root, ".kestra-release-" +
                                        std::to_string(platform::process::CurrentPid())));
  if (staging.path().empty()) {
    error = "cannot create a staging folder in " + o.www_root;
    return false;
  }
  const std::string files = Join(staging.path(), "files");
  if (!fs::MakeDirectories(files)) {
    error = "cannot create " + files;
    return false;
  }
  if (!BuildPackageAndTask(o, plan, staging.path(), files, error)) return false;

  // Everything built: move it into place, the list line last.
  Placed placed;
  // The task is placed before the package. If either step fails, every file moved in so far is
  // removed.
  if (!PlaceTask(o, plan, Join(staging.path(), "task"), placed, error) ||
      !PlacePackage(plan, Join(files, plan.package_name), placed, error)) {
    placed.Undo();
    return false;
  }
  // A signed release signs its task too, in both places a core fetches it
  // from: under burrow/ (downloads) and beside the package (sharing).
  if (o.key && !SignTask(o, plan, placed, error)) {
    placed.Undo();
    return false;
  }
  // The manifest is made before the list changes; the list goes first, its
  // manifest right after it.
  const bool list_changes = EditList(o, plan);
  // An unchanged list keeps its served bytes, so the manifest signs exactly what is served.
  const std::string list_text = list_changes ? plan.list.Text() : plan.list_text;
  std::string manifest;
  if (o.key && !BuildManifest(o, plan, list_text, manifest, error)) {
    placed.Undo();
    return false;
  }
  // Snapshot from plan.list_text and previous_manifest, which EditList leaves untouched, so it
  // holds the served state.
  const ListAsItWas before(plan);
  if (list_changes && !WriteThroughTemp(plan.list_file, list_text, Join(staging.path(), "list"), error)) {
    placed.Undo();
    return false;
  }
  if (o.key) {
    result.manifest_path = plan.list_file + signing::kManifestSuffix;
    // Read back as the players' programs will; refused, the root goes back
    // to what it was.
    SelfCheck check{o.list_path, TaskUrlsOf(plan.package_url(), plan.base), std::nullopt};
    // The self-check receives the current time only when valid_for_ms is positive; otherwise
    // now_ms stays nullopt.
    if (o.valid_for_ms > 0) check.now_ms = NowMs();
    if (!WriteThroughTemp(result.manifest_path, manifest, Join(staging.path(), "sig"), error) ||
        !CheckPublished(plan.served(o), {o.key->Public()}, check, error)) {
      // The list and its manifest are restored before the placed files are removed.
      before.Restore(Join(staging.path(), "restore"));
      placed.Undo();
      return false;
    }
  }

  result.package_path = plan.package_file;
  result.package_url = plan.package_url();
  // The task url is derived from the package address and the base.
  result.task_url = config::TaskUrlForPatch(plan.package_url(), plan.base);
  result.list_path = plan.list_file;
  return true;
}

}  // namespace kestra::release
