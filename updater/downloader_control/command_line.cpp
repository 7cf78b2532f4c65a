/*
 * Builds the command line that starts the download core from DownloaderParams, and splits such a
 * line back into an argument vector for starting the process. Switch names come from the protocol
 * header. When the parameters leave the local address empty, BuildDownloaderCommandLine takes it
 * from KESTRA_LOCAL_IP. The control-port switch is appended separately, after the line is built.
 */
#include "updater/downloader_control/command_line.h"

#include <cstdlib>

#include "platform/net.h"
#include "platform/process.h"
#include "shared/protocol/protocol.h"

namespace kestra::dlctl {
namespace {

namespace proto = kestra::protocol;

// " -Name" (no blank before the first switch), then " value" when given.
void AddSwitch(std::string& line, const char* name) {
  // A blank goes before every switch except the first, so the argument string never starts with a
  // space.
  if (!line.empty()) line += ' ';
  line += proto::kSwitchPrefix;
  line += name;
}
// The value follows after one blank and is written as given; callers add quotes where blanks may
// occur.
void AddSwitch(std::string& line, const char* name, std::string_view value) {
  AddSwitch(line, name);
  line += ' ';
  line += value;
}

}  // namespace

std::string LocalIpFromEnvironment() {
  const char* value = std::getenv(kLocalIpVariable);
  // An unset or malformed variable is ignored entirely rather than passed on.
  if (value == nullptr || !platform::net::IsDottedIpv4(value)) return {};
  return value;
}

std::string BuildDownloaderArguments(const DownloaderParams& params) {
  // The task URL is split at its last "/": everything before it becomes the HTTP base and the file
  // name becomes the torrent value. A URL with no "/" produces an empty argument string.
  std::size_t slash = params.task_url.rfind('/');
  if (slash == std::string::npos) return {};

  std::string directory = params.target_directory;
  while (!directory.empty() && directory.back() == '\\') directory.pop_back();

  std::string line;
  AddSwitch(line, proto::kParamDir, "\"" + directory + "\"");
  AddSwitch(line, proto::kParamHttpUrl, std::string_view(params.task_url).substr(0, slash));
  AddSwitch(line, proto::kParamTorrent, std::string_view(params.task_url).substr(slash + 1));
  // Mode is written even when it is empty, as in the download flow.
  AddSwitch(line, proto::kParamMode, params.mode);
  AddSwitch(line, proto::kParamHttpThread, std::to_string(params.http_threads));
  AddSwitch(line, proto::kParamP2PUploadThread, std::to_string(params.p2p_upload_threads));
  AddSwitch(line, proto::kParamP2PUploadListSize, std::to_string(params.p2p_upload_list_size));
  AddSwitch(line, proto::kParamDownloadLimit, std::to_string(params.download_limit));
  AddSwitch(line, proto::kParamUploadLimit, std::to_string(params.upload_limit));
  // A bare flag with no value.
  if (params.delete_download_info) AddSwitch(line, proto::kParamDeleteDownloadInfo);
  // Nothing but the address: no words added to the command line.
  if (platform::net::IsDottedIpv4(params.local_ip)) AddSwitch(line, proto::kParamLocalIp, params.local_ip);
  // The key file is quoted like the directory; when it is empty no switch is written, and the core
  // checks no signatures.
  if (!params.release_key_file.empty())
    AddSwitch(line, proto::kParamReleaseKey, "\"" + params.release_key_file + "\"");
  return line;
}

std::string BuildDownloaderCommandLine(std::string_view executable,
                                       const DownloaderParams& params) {
  std::string line(executable);
  line += ' ';
  // Only an empty address is filled from the environment. A non-empty but malformed address is
  // dropped by BuildDownloaderArguments, not replaced.
  if (params.local_ip.empty()) {
    DownloaderParams pinned = params;
    pinned.local_ip = LocalIpFromEnvironment();
    line += BuildDownloaderArguments(pinned);
  } else {
    line += BuildDownloaderArguments(params);
  }
  return line;
}

// Appends after whatever the line already holds; because the string is taken by value, the
// caller's copy is not changed.
std::string AppendInteractivePort(std::string command_line, std::uint16_t port) {
  AddSwitch(command_line, proto::kParamInteractivePort, std::to_string(port));
  return command_line;
}

std::vector<std::string> CommandLineArguments(std::string_view executable,
                                              std::string_view command_line) {
  std::vector<std::string> words{std::string(executable)};
  std::string_view rest = command_line;
  // The executable is cut off only when the line starts with exactly that text, so blanks inside
  // its path never split it. Otherwise the whole line is split after it.
  if (rest.substr(0, executable.size()) == executable) rest.remove_prefix(executable.size());
  for (std::string& word : platform::process::SplitCommandLine(rest)) words.push_back(std::move(word));
  return words;
}

}  // namespace kestra::dlctl
