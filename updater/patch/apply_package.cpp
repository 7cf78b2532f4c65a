/*
 * Applies one downloaded update package to an installation. PackageApplier reads sections with
 * BzUpdateHelper and skips those the InstallState does not need. Each remaining section is written
 * either as a whole new file (kKindAddf) or by patch records over an existing file. The delete and
 * move lists are collected while reading and run only after the sections, and update.ini sections
 * are held back and written last. Every name from the package is checked to be a safe relative
 * name and to pass no link out of the root before it is written, deleted or moved.
 */
#include "updater/patch/apply_package.h"

#include <algorithm>
#include <cstdio>

#include "platform/file_name.h"
#include "platform/last_error.h"
#include "updater/config/update_context.h"
#include "updater/log/log.h"
#include "updater/patch/archive_fixup.h"
#include "updater/patch/bz_update_helper.h"
#include "updater/patch/edition_resource.h"
#include "updater/patch/kill_point.h"
#include "updater/ui/update_error_numbers.h"

namespace kestra::patch {

namespace {

constexpr std::string_view kIllegalSection = "含有不合法的数据节!";
constexpr std::string_view kUpdateFailed = "更新中发生错误!";
constexpr std::string_view kErrorCaption = "错误";
constexpr std::string_view kVersionFileName = "update.ini";

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Makes a removal or rename inside path's folder durable.
void SyncParent(std::string_view path) {
  // Either separator counts. A bare name with neither has no folder to sync.
  std::size_t last = path.find_last_of("/\\");
  if (last != std::string_view::npos) platform::fs::SyncDirectory(path.substr(0, last));
}

// A section copied out of the reader's buffer, to be applied later.
struct HeldSection {
  std::uint32_t kind = 0;
  std::uint32_t target_length = 0;
  std::string name;
  std::string data;
  // The view borrows name and data from this object, so it must not outlive the HeldSection.
  SectionView View() const {
    SectionView view;
    view.kind = kind;
    view.target_length = target_length;
    view.name_length = static_cast<std::uint32_t>(name.size() + 1);
    view.name = name;
    view.data = reinterpret_cast<const std::uint8_t*>(data.data());
    view.data_length = static_cast<std::uint32_t>(data.size());
    return view;
  }
};

// snprintf cuts the result to 2047 bytes. a is copied into a std::string to get a terminated C
// string.
std::string Format(const char* format, std::string_view a) {
  char buffer[2048];
  std::snprintf(buffer, sizeof buffer, format, std::string(a).c_str());
  return buffer;
}

}  // namespace

InstallState InstallStateFromContext() {
  const UpdateContext& context = Context();
  InstallState state;
  state.update_version = context.update_version;
  state.base_resource_version = context.base_resource_version;
  state.hd_resource_version = context.hd_resource_version;
  state.sub_version = context.sub_version;
  state.micro_argument = context.micro_argument;
  state.resource_set_flags = context.resource_set_flags;
  state.micro_flag = context.micro_flag;
  return state;
}

// Bit 0 stands for the base resource set and bit 1 for the hd set, following their order in
// versions. A set is marked when its version is non-zero and older than the package, or equal to
// it while the micro state differs (micro set with sub zero, or both non-zero and unequal). For
// example, base 5, hd 0 and package 6 give mask 1. Base 6 with micro 2, sub 0 and package 6 also
// gives mask 1.
std::uint32_t ResourceSetUpdateMask(const InstallState& state, std::uint32_t package_version) {
  const int micro = state.micro_argument;
  const int sub = state.sub_version;
  const bool micro_state_differs =
      (micro > 0 && sub == 0) || (sub != micro && sub != 0 && micro != 0);
  std::uint32_t mask = 0;
  const std::uint32_t versions[2] = {state.base_resource_version, state.hd_resource_version};
  for (int set = 0; set < 2; ++set) {
    const std::uint32_t version = versions[set];
    if ((version != 0 && version < package_version) ||
        (version == package_version && micro_state_differs))
      mask |= 1u << set;
  }
  return mask;
}

// Edition resources are decided by their set's bit alone: the set must need updating and be
// present in resource_set_flags. Other sections follow the version: one older than update_version
// is skipped and a newer one applied. At an equal version a section is applied when micro_argument
// is non-zero, and otherwise only when IsEditionResource(name, true) rejects the name.
bool IsSectionNeeded(const InstallState& state, std::uint32_t update_mask,
                     std::uint32_t package_version, std::string_view name) {
  if (IsEditionResource(name, false)) {
    const std::uint32_t bit = 1u << ResourceSetOf(name);
    return (update_mask & bit) != 0 && (state.resource_set_flags & bit) != 0;
  }
  if (package_version < state.update_version) return false;
  if (package_version > state.update_version) return true;
  if (state.micro_argument != 0) return true;
  return !IsEditionResource(name, true);
}

void MakeDirsAlong(std::string_view root, std::string_view relative) {
  // Starts at 1 and skips repeated separators, so no empty folder is attempted and the last
  // component is never made a folder. For example, a\b\c.txt makes root\a and then root\a\b.
  for (std::size_t i = 1; i < relative.size(); ++i) {
    if (IsSeparator(relative[i]) && !IsSeparator(relative[i - 1]))
      platform::fs::MakeDirectory(std::string(root) + "\\" + std::string(relative.substr(0, i)));
  }
}

// Each record is a header of kPatchRecordHeaderSize bytes whose second little-endian 32-bit word
// gives the length of the bytes that follow. The records must tile the data exactly. The offset is
// 64-bit so that a huge length cannot wrap back inside the data.
bool PatchRecordsWellFormed(const std::uint8_t* data, std::uint32_t data_length) {
  std::uint64_t offset = 0;
  while (offset < data_length) {
    if (offset + kPatchRecordHeaderSize > data_length) return false;
    const std::uint64_t length = ReadLe32(data + offset + 4);
    offset += kPatchRecordHeaderSize + length;
    if (offset > data_length) return false;
  }
  return true;
}

bool ApplyPatchRecords(platform::fs::File& file, const std::uint8_t* data,
                       std::uint32_t data_length, std::uint32_t target_length, bool fixup) {
  if (!PatchRecordsWellFormed(data, data_length)) return false;
  ArchiveFixup archive;
  if (fixup) archive.Before(file);
  bool ok = true;
  std::uint64_t position = 0;
  std::uint64_t offset = 0;
  while (ok && offset < data_length) {
    const std::uint64_t skip = ReadLe32(data + offset);
    const std::uint64_t length = ReadLe32(data + offset + 4);
    const std::uint8_t* bytes = data + offset + kPatchRecordHeaderSize;
    // The skip word advances the position before the bytes are written, and positions add up
    // across records. For example, with target 100, a 10-byte record at position 96 writes only 4
    // bytes.
    position += skip;
    // Bytes at or beyond the target length would be cut off afterwards.
    if (position < target_length) {
      const std::uint64_t kept = std::min<std::uint64_t>(length, target_length - position);
      ok = file.Seek(static_cast<std::int64_t>(position)) &&
           file.WriteAll(std::string_view(reinterpret_cast<const char*>(bytes), kept));
    }
    position += length;
    offset += kPatchRecordHeaderSize + length;
  }
  if (ok && fixup) ok = archive.After(file);
  return ok;
}

PackageApplier::PackageApplier(PatchUi& ui, InstallState state) : ui_(ui), state_(state) {}

bool PackageApplier::OpenTarget(platform::fs::File& file, const std::string& target,
                                bool modify) {
  const char* text = modify
      ? "打开要更新的文件[%s]失败!\n请确认更新时游戏不在运行。\n也有可能后台有病毒扫描程序正在工作，可以稍等片刻再重试。\n"
      : "增添文件[%s]失败!\n请确认更新时游戏不在运行。\n也有可能后台有病毒扫描程序正在工作，可以稍等片刻再重试。\n";
  // Loops until the file opens or the user declines a retry, waiting retry_wait_ms_ between tries.
  // An existing file is opened read-write for patching, and a new file is created or truncated.
  for (;;) {
    const bool opened =
        modify ? file.Open(target, platform::fs::Access::ReadWrite,
                           platform::fs::Disposition::OpenExisting, platform::fs::Share::Read)
               : file.Open(target, platform::fs::Access::Write,
                           platform::fs::Disposition::CreateAlways, platform::fs::Share::Read);
    if (opened) return true;
    const ui::Answer answer = ui_.Ask(Format(text, target), kErrorCaption,
                                      ui::Buttons::RetryCancel, ui::Icon::None);
    if (answer != ui::Answer::Retry) return false;
    ui_.Wait(retry_wait_ms_);
  }
}

bool PackageApplier::ApplySection(std::string_view display_name, std::string_view install_root,
                                  const SectionView& section) {
  const bool modify = section.kind == kKindModi;
  // A section must be of one of the two kinds and carry a name IsSafeRelativeName accepts. A
  // patching section must also have well-formed records, checked here so that it is refused before
  // the target is touched.
  const bool legal =
      (modify || section.kind == kKindAddf) && IsSafeRelativeName(section.name) &&
      (!modify || PatchRecordsWellFormed(section.data, section.data_length));
  if (!legal) {
    LogError("%s: 数据节 %s 不合法", std::string(display_name).c_str(),
             std::string(section.name).c_str());
    ui_.Ask(std::string(display_name) + std::string(kIllegalSection), {}, ui::Buttons::OK,
            ui::Icon::Error);
    return false;
  }

  // A link anywhere along the name could lead the write outside install_root, so the section is
  // refused before any folder or file is made.
  if (!platform::fs::NoLinkBelow(install_root, section.name)) {
    LogError("%s: %s 经由链接指向安装目录之外，拒绝写入", std::string(display_name).c_str(),
             std::string(section.name).c_str());
    ui_.Ask(Format("[%s]是一个链接，更新不会经由它写入安装目录之外。请将它换成普通的文件或文件夹，再重试。", section.name), kErrorCaption,
            ui::Buttons::OK, ui::Icon::Error);
    return false;
  }

  const std::string target = std::string(install_root) + std::string(section.name);
  // The read-only flag is cleared first so that the open for writing can succeed on a file marked
  // read-only.
  platform::fs::SetReadOnly(target, false);
  if (!modify) {
    for (std::size_t i = 1; i < section.name.size(); ++i)
      if (IsSeparator(section.name[i]))
        platform::fs::MakeDirectory(std::string(install_root) +
                                    std::string(section.name.substr(0, i)));
  }

  platform::fs::File file;
  if (!OpenTarget(file, target, modify)) {
    // Only an added file reports through ShowUpdateError. A failed open for patching ends with
    // false after the user has cancelled.
    if (!modify) ui_.ShowUpdateError(kErrorAddFile, Format("打开文件%s失败", target));
    return false;
  }

  bool written;
  if (modify) {
    // The patch writes only bytes below target_length, and SetLength then sets the file to exactly
    // that size. micro_flag turns on the archive fixup.
    written = ApplyPatchRecords(file, section.data, section.data_length, section.target_length,
                                state_.micro_flag != 0) &&
              file.SetLength(section.target_length);
  } else {
    written = file.WriteAll(std::string_view(reinterpret_cast<const char*>(section.data),
                                             section.data_length)) &&
              file.SetLength(section.data_length);
  }
  // Durable before the next step: a later section or list may rely on it.
  written = written && file.Flush();
  file.Close();
  if (!written) {
    LogError("写入文件 %s 失败，错误代码为%d", target.c_str(), platform::LastErrorCode());
    return false;
  }
  return true;
}

void PackageApplier::DeleteListed(std::string_view install_root,
                                  const std::vector<std::string>& list) {
  // A bad or linked name is skipped, and a failed removal is only logged, so the delete list never
  // stops the package.
  for (const std::string& name : list) {
    if (!IsSafeRelativeName(name)) {
      LogError("删除列表中的文件名不合法，已跳过：%s", name.c_str());
      continue;
    }
    ui_.SetStatusText(Format("正在删除 %s", name));
    ui_.PumpMessages();
    if (!platform::fs::NoLinkBelow(install_root, name)) {
      LogError("删除 %s 失败，它经由链接指向安装目录之外", name.c_str());
      continue;
    }
    const std::string path = std::string(install_root) + "/" + name;
    KillPoint(kStepUnlink, StepMoment::Before);
    if (platform::fs::RemoveFile(path)) {
      SyncParent(path);
      KillPoint(kStepUnlink, StepMoment::After);
      LogInfo("删除 %s 成功", name.c_str());
    } else {
      KillPoint(kStepUnlink, StepMoment::After);
      LogError("删除 %s 失败，错误代码为%d", name.c_str(), platform::LastErrorCode());
    }
  }
}

bool PackageApplier::MoveListed(std::string_view install_root,
                                const std::vector<MoveItem>& list) {
  const std::string root(install_root);
  for (const MoveItem& item : list) {
    // The destination is a folder that the file keeps its relative name under. For example, source
    // a\x.dat with destination b gives b\a\x.dat.
    const std::string relative_destination = item.destination + "\\" + item.source;
    if (!IsSafeRelativeName(item.source) || !IsSafeRelativeName(relative_destination)) {
      LogError("移动列表中的文件名不合法，已跳过：%s >> %s", item.source.c_str(),
               item.destination.c_str());
      continue;
    }
    ui_.SetStatusText(Format("正在移动 %s", item.source));
    ui_.PumpMessages();
    const std::string source = root + "\\" + item.source;
    const std::string destination = root + "\\" + relative_destination;
    if (platform::file_name::Same(NormalizeRelative(item.source), NormalizeRelative(relative_destination))) {
      // Already in place; a replacing move would remove the file itself.
      LogInfo("移动文件成功：%s >> %s", item.source.c_str(), item.destination.c_str());
      continue;
    }
    // Unlike a delete entry, a move that would pass a link stops the whole package.
    if (!platform::fs::NoLinkBelow(root, item.source) ||
        !platform::fs::NoLinkBelow(root, relative_destination)) {
      LogError("移动文件失败：%s >> %s，路径经由链接指向安装目录之外", item.source.c_str(),
               item.destination.c_str());
      return false;
    }
    MakeDirsAlong(root, relative_destination);
    // A non-replacing move is tried first. The replacing move is tried only when that fails while
    // the source still exists and a regular file sits at the destination.
    bool moved = platform::fs::MoveFile(source, destination, false);
    if (!moved && platform::fs::Exists(source) && platform::fs::IsRegularFile(destination)) {
      // The destination exists: it is replaced (in one step, so that neither
      // file is lost when the second move fails).
      moved = platform::fs::MoveFile(source, destination, true);
    }
    if (!moved) {
      LogError("移动文件失败：%s >> %s，错误代码为%d", item.source.c_str(),
               item.destination.c_str(), platform::LastErrorCode());
      return false;
    }
    SyncParent(source);
    SyncParent(destination);
    LogInfo("移动文件成功：%s >> %s", item.source.c_str(), item.destination.c_str());
  }
  return true;
}

bool PackageApplier::ApplyPackage(std::string_view file_name, std::uint32_t package_version,
                                  std::string_view download_directory,
                                  std::string_view install_root) {
  // Computed once, so every section of this package is judged against the same mask.
  const std::uint32_t mask = ResourceSetUpdateMask(state_, package_version);
  const std::string path = std::string(download_directory) + "/" + std::string(file_name);

  BzUpdateHelper reader;
  if (!reader.Open(package_version, file_name, path)) {
    ui_.Ask(reader.error_text(), {}, ui::Buttons::OK, ui::Icon::Error);
    return false;
  }
  ui_.ShowPackageRead(0, reader.file_size());
  ui_.PumpMessages();
  std::vector<std::string> delete_list;
  std::vector<MoveItem> move_list;
  // update.ini carries the new Version: it goes in after everything else, so
  // that it never claims a version whose files are not all in place.
  std::vector<HeldSection> last;

  for (;;) {
    ui_.PumpMessages();
    const std::uint8_t* record = reader.ReadSection();
    // A null record means either the end of the package (end_flag set) or a read error. Progress
    // shows the full size only at the end, and otherwise the position capped at the size.
    const bool read_whole = record == nullptr && reader.end_flag();
    ui_.ShowPackageRead(read_whole ? reader.file_size() : std::min(reader.file_position(), reader.file_size()),
                        reader.file_size());
    if (record == nullptr) {
      if (reader.end_flag()) break;
      ui_.Ask(reader.error_text(), {}, ui::Buttons::OK, ui::Icon::None);
      return false;
    }
    const SectionView section = ViewSection(record);
    const std::string_view data(reinterpret_cast<const char*>(section.data), section.data_length);
    // A later list replaces an earlier one, and a list section of another kind just clears it.
    if (platform::file_name::Same(section.name, kDeleteListName)) {
      delete_list.clear();
      if (section.kind == kKindAddf) delete_list = ParseDeleteList(data);
      continue;
    }
    if (platform::file_name::Same(section.name, kMoveListName)) {
      move_list.clear();
      if (section.kind == kKindAddf) move_list = ParseMoveList(data);
      continue;
    }
    // A name that leaves the installation fails the package whether or not
    // this installation needs the section (ApplySection refuses it).
    const bool safe = IsSafeRelativeName(section.name);
    if (safe && !IsSectionNeeded(state_, mask, package_version, section.name)) continue;
    if (safe && platform::file_name::Same(NormalizeRelative(section.name), kVersionFileName)) {
      last.push_back({section.kind, section.target_length, std::string(section.name),
                      std::string(reinterpret_cast<const char*>(section.data),
                                  section.data_length)});
      continue;
    }
    if (safe) {
      ui_.SetStatusText(Format("解压 %s", section.name));
      ui_.PumpMessages();
    }
    if (!ApplySection(file_name, install_root, section)) {
      ui_.Ask(kUpdateFailed, {}, ui::Buttons::OK, ui::Icon::None);
      return false;
    }
  }

  ui_.PumpMessages();
  // After the sections come the deletes, then the moves, then the held update.ini. The version
  // file is written only when every move succeeded, while failed deletes do not stop it.
  if (!delete_list.empty()) DeleteListed(install_root, delete_list);
  if (!move_list.empty() && !MoveListed(install_root, move_list)) return false;
  for (const HeldSection& held : last) {
    ui_.SetStatusText(Format("解压 %s", held.name));
    ui_.PumpMessages();
    if (!ApplySection(file_name, install_root, held.View())) {
      ui_.Ask(kUpdateFailed, {}, ui::Buttons::OK, ui::Icon::None);
      return false;
    }
  }
  return true;
}

bool ApplyPackage(std::string_view file_name, std::uint32_t package_version,
                  std::string_view download_directory, std::string_view install_root,
                  PatchUi& ui) {
  PackageApplier applier(ui, InstallStateFromContext());
  return applier.ApplyPackage(file_name, package_version, download_directory, install_root);
}

}  // namespace kestra::patch
