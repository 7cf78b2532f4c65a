/*
 * Detects programs still running from the install root and waits for them to close, and probes the
 * two resource sets for readable archives. Path checks fold case and separators before comparing
 * prefixes. The wait repeats a lookup, first silently, then behind a Retry/Cancel box. The
 * resource probe opens five randomly chosen archives in each set and returns one bit per set.
 */
#include "updater/patch/client_check.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/clock.h"
#include "platform/charset.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "updater/config/update_context.h"
#include "updater/log/log.h"
#include "updater/ui/dialog.h"
#include "updater/ui/frontend.h"

namespace kestra::patch {

const char* const kResourceArchives[kResourceArchiveCount] = {
    "data.paz",    "data1.paz",    "data2.paz",    "data3.paz",   "data4.paz",
    "model.paz",   "model1.paz",   "model2.paz",   "model3.paz",  "texture.paz",
    "texture1.paz", "texture2.paz", "texture3.paz", "sound.paz",  "sound1.paz",
    "effect.paz",  "map.paz",      "map1.paz",     "ui.paz",      "script.paz",
    "music.paz",
};

// Set 0 is the archives directly in the directory and set 1 those under "hdres"; any other index
// also gets no folder.
std::string_view ResourceSetFolder(int index) { return index == 1 ? "hdres" : ""; }

namespace {

std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
  }
  return out;
}

std::string ProgramList(const std::vector<std::string>& names) {
  std::string text =
      "发现运行的客户端有程序正在运行，请关闭以下程序后再点击“重试”按钮完成更新操作：\n";
  for (const auto& n : names) text += "\n" + n;
  return text;
}

}  // namespace

bool IsPathInside(std::string_view path, std::string_view directory) {
  std::string p = Folded(path);
  std::string d = Folded(directory);
  // The trailing separator keeps "c:\game" from matching "c:\gamex\...": "C:/Game" folds to
  // "c:\game\", which is a prefix of "c:\game\bin\a.exe".
  if (d.empty() || d.back() != '\\') d += '\\';
  // A directory given with a doubled final separator loses one, so the path needs only one there.
  if (d.size() >= 2 && d[d.size() - 2] == '\\') d.pop_back();
  return p.compare(0, d.size(), d) == 0;
}

bool FindClientPrograms(std::string_view install_root, std::vector<std::string>& names) {
  names.clear();
  for (const auto& proc : platform::process::ListProcesses()) {
    if (proc.exe_path.empty()) continue;  // cannot be opened or read
    if (IsPathInside(proc.exe_path, install_root)) names.push_back(proc.exe_name);
  }
  return !names.empty();
}

bool WaitForClientPrograms(ui::Dialog* dialog, const ClientWaitOptions& options) {
  auto find = options.find;
  if (!find) {
    find = [](std::vector<std::string>& names) {
      return FindClientPrograms(Context().install_root, names);
    };
  }
  std::vector<std::string> names;
  if (!find(names)) return true;
  // Each quiet check sleeps, pumps the dialog when one is given and looks again, so programs that
  // close by themselves never raise the box.
  for (int i = 0; i < options.quiet_checks; ++i) {
    platform::clock::SleepMs(static_cast<std::uint32_t>(options.wait_ms));
    if (dialog != nullptr) dialog->PumpMessages();
    if (!find(names)) return true;
  }
  // Every lookup refills names, so each box lists the programs found last; only Retry keeps the
  // loop going.
  for (;;) {
    ui::Answer answer = ui::MessageBox(dialog, ProgramList(names), "错误",
                                       ui::Buttons::RetryCancel, ui::Icon::None);
    if (answer != ui::Answer::Retry) {
      LogError("客户端有程序正在运行");
      return false;
    }
    if (!find(names)) return true;
  }
}

std::uint32_t CheckResourceSetsWith(std::string_view dir, const int (&indices)[5]) {
  // The terminal frontend's screen would scroll with these lines under and
  // over it; the log keeps them then.
  const bool to_log = ui::CurrentFrontend().OwnsTerminal();
  std::uint32_t flags = 0;
  // Bit 0 of flags is set 0 and bit 1 is set 1. The first archive that cannot be opened clears its
  // set's bit and skips the rest of that set, so 1 means every sampled base archive opened and
  // some "hdres" one did not.
  for (int set = 0; set < 2; ++set) {
    std::uint32_t bit = 1;
    std::string_view folder = ResourceSetFolder(set);
    for (int index : indices) {
      const char* archive = kResourceArchives[index % kResourceArchiveCount];
      std::string path = std::string(dir) + "/";
      if (!folder.empty()) path += std::string(folder) + "/";
      path += archive;
      // The texts and the path are GBK; the terminal that shows them reads UTF-8.
      std::string line = "正在检查文件 " + path;
      platform::fs::File file;
      const bool opened =
          file.Open(path, platform::fs::Access::Read, platform::fs::Disposition::OpenExisting);
      line += opened ? "...成功" : "...失败";
      if (to_log) {
        LogInfo("%s", line.c_str());
      } else {
        std::printf("%s\n", platform::charset::GbkToUtf8(line).c_str());
      }
      if (!opened) {
        bit = 0;
        break;
      }
    }
    flags |= bit << set;
  }
  std::fflush(stdout);
  return flags;
}

std::uint32_t CheckResourceSets(std::string_view dir) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  int indices[5];
  for (int& i : indices) i = std::rand() % kResourceArchiveCount;
  return CheckResourceSetsWith(dir, indices);
}

}  // namespace kestra::patch
