/*
 * Runs the one downloader core child and the control channel towards it. StartDownloader resets
 * the status and launches over TCP; LaunchWithChannel opens the channel and starts the process;
 * polls send requests and read the replies back. Replies collect in replies_ from the launch on,
 * each key keeping its latest value, and every read turns the whole map into status_, so a poll's
 * status reflects everything heard since the launch. mutex_ guards only channel_ and replies_,
 * while process start, free-space queries and channel close run outside it. ProcessDownloader
 * holds the single instance that the free functions forward to.
 */
#include "updater/downloader_control/downloader_control.h"

#include <cstdio>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/process.h"
#include "shared/protocol/protocol.h"
#include "updater/ui/dialog.h"

namespace kestra::dlctl {

namespace proto = kestra::protocol;

// Each dependency forwards straight to the platform layer; the other constructor lets a caller
// replace any of them, and every use checks for an empty function first.
DownloaderControl::Dependencies DownloaderControl::DefaultDependencies() {
  Dependencies deps;
  deps.start_process = [](const std::vector<std::string>& argv,
                          const platform::pipe_process::StdHandles& handles, int* error_code) {
    return platform::pipe_process::StartHidden(argv, handles, error_code);
  };
  deps.is_alive = [](int pid) { return platform::process::IsAlive(pid); };
  deps.free_space = [](const std::string& directory) {
    return platform::fs::FreeSpace(directory);
  };
  deps.show_error = [](const std::string& text) {
    ui::MessageBox(nullptr, text, "错误", ui::Buttons::OK, ui::Icon::Error);
  };
  return deps;
}

DownloaderControl::DownloaderControl() : DownloaderControl(DefaultDependencies()) {}

DownloaderControl::DownloaderControl(Dependencies dependencies)
    : deps_(std::move(dependencies)) {}

// Closing at destruction also covers the process-wide instance when static objects are destroyed
// at exit.
DownloaderControl::~DownloaderControl() { CloseDownloaderChannel(); }

void DownloaderControl::StartDownloader(const std::string& executable,
                                        const DownloaderParams& params) {
  // Status and the file-name request start fresh for each launch, and LaunchWithChannel clears
  // replies_, so nothing from an earlier core reaches the new status.
  status_.Reset();
  ask_file_name_ = true;
  params_ = params;
  std::string command_line = BuildDownloaderCommandLine(executable, params);
  // Failure is only shown, not returned: child_pid_ stays 0, so IsDownloaderRunning answers false;
  // last_error_code_ holds the socket error or the process-start error.
  if (LaunchWithChannel(executable, command_line, Transport::Tcp)) return;
  char text[128];
  std::snprintf(text, sizeof text, "启动下载器内核进程失败, 错误码: %d", last_error_code_);
  if (deps_.show_error) deps_.show_error(text);
}

bool DownloaderControl::LaunchWithChannel(const std::string& executable,
                                          const std::string& command_line,
                                          Transport transport) {
  // Cleared first, so a failed launch leaves no stale pid or error code behind.
  child_pid_ = 0;
  last_error_code_ = 0;
  last_command_line_ = command_line;
  // One downloader at a time: an earlier channel is closed, not leaked.
  CloseDownloaderChannel();

  platform::pipe_process::StdHandles handles;
  interactive::ConsoleInteractive* pipes = nullptr;
  interactive::NetworkInteractive* network_channel = nullptr;
  {
    std::lock_guard lock(mutex_);
    replies_.clear();
    if (transport == Transport::Tcp) {
      auto network = std::make_unique<interactive::NetworkInteractive>(0);
      bool opened = network->Open();
      std::uint16_t port = network->port();
      network_channel = network.get();
      channel_ = std::move(network);
      // The channel was stored before this check, so has_channel() is still true after a failed
      // open.
      if (!opened) {
        last_error_code_ = platform::net::LastError();
        return false;
      }
      // The port is known only after Open, so the switch is appended here and last_command_line_
      // differs from the line StartDownloader built.
      last_command_line_ = AppendInteractivePort(command_line, port);
    } else {
      auto console = std::make_unique<interactive::ConsoleInteractive>(true);
      bool opened = console->Open();
      pipes = console.get();
      channel_ = std::move(console);
      // A pipe channel that fails to open leaves last_error_code_ at 0.
      if (!opened) return false;
      handles.input = pipes->child_stdin();
      handles.output = pipes->child_stdout();
      handles.error = pipes->child_stderr();
    }
  }

  // The process starts outside the lock, so a concurrent send or close does not wait for the
  // launch.
  std::optional<int> pid;
  int error = 0;
  if (deps_.start_process) {
    pid = deps_.start_process(CommandLineArguments(executable, last_command_line_), handles,
                              &error);
  }
  if (pipes) {
    // The child has its copies now; ours would keep the pipes open after it ends.
    std::lock_guard lock(mutex_);
    pipes->CloseChildEnds();
  }
  if (!pid) {
    last_error_code_ = error;
    return false;
  }
  child_pid_ = *pid;
  // Only the core we started may take the connection.
  if (network_channel) network_channel->SetPeerProcess(child_pid_);
  return true;
}

bool DownloaderControl::IsDownloaderRunning() {
  // 0 means no core was started or the last launch failed; an empty is_alive also answers false.
  if (child_pid_ == 0 || !deps_.is_alive) return false;
  return deps_.is_alive(child_pid_);
}

void DownloaderControl::CloseDownloaderChannel() {
  // The channel is moved out under the lock and closed after the lock is released, so concurrent
  // senders find no channel at once instead of waiting on the close.
  std::unique_ptr<interactive::IInteractive> channel;
  {
    std::lock_guard lock(mutex_);
    channel = std::move(channel_);
  }
  if (channel) channel->Close();
}

bool DownloaderControl::SendDownloaderCommand(std::string_view command) {
  std::string line(command);
  line += proto::kLineEnd;
  // The whole line goes out in one Write under the lock, so a quit sent from the UI thread cannot
  // interleave with a poll's requests.
  std::lock_guard lock(mutex_);
  if (!channel_) return false;
  return channel_->Write(line);
}

bool DownloaderControl::RequestDownloaderValue(std::string_view key) {
  std::string command = proto::kCmdGet;
  command += ' ';
  command += key;
  return SendDownloaderCommand(command);
}

bool DownloaderControl::PollDownloader(DownloaderStatus& status) {
  if (!has_channel()) return false;

  // With 500 bytes missing and 600 bytes now free, or the free space unknown, the disk-full class
  // is cleared before the replies are read, so this poll's interpretation classifies the error
  // afresh.
  if (status_.error_class == kDiskFull) {
    std::optional<std::uint64_t> space;
    if (deps_.free_space) space = deps_.free_space(params_.target_directory);
    if (!space || *space >= status_.incomplete_bytes) status_.error_class = kNoError;
  }

  // The results of the sends are ignored; only whether a channel exists when the replies are read
  // decides the return.
  SendDownloaderCommand(proto::kCmdStat);
  RequestDownloaderValue(proto::kSelTotalBytes);
  // Asked again on every poll until a reply carries a real name and InterpretReplies clears
  // ask_file_name_.
  if (ask_file_name_) RequestDownloaderValue(std::string(proto::kSelFileName) + " 0");
  RequestDownloaderValue(std::string(proto::kSelWrittenPrefix) + " 0");
  return ReadWaitingReplies(status);
}

bool DownloaderControl::AskWrittenPrefix(DownloaderStatus& status) {
  if (!has_channel()) return false;
  RequestDownloaderValue(std::string(proto::kSelWrittenPrefix) + " 0");
  return ReadWaitingReplies(status);
}

bool DownloaderControl::ReadWaitingReplies(DownloaderStatus& status) {
  ReplyMap replies;
  {
    std::lock_guard lock(mutex_);
    if (!channel_) return false;
    std::string line;
    for (int count = 0; count < kMaxLinesPerPoll && channel_->ReadLine(line); ++count) {
      ParseReplyLine(line, replies_);
    }
    // A copy is interpreted outside the lock, since interpretation may query free space.
    replies = replies_;
  }
  // status_ outlives each poll, so a field keeps its last parsed value when its key is missing or
  // unparsable.
  InterpretReplies(replies, status_, ask_file_name_, params_.target_directory, deps_.free_space);
  status = status_;
  return true;
}

ReplyMap DownloaderControl::replies() const {
  std::lock_guard lock(mutex_);
  return replies_;
}

bool DownloaderControl::has_channel() const {
  std::lock_guard lock(mutex_);
  return channel_ != nullptr;
}

DownloaderControl& ProcessDownloader() {
  // Built on first use; its destructor closes the channel at exit.
  static DownloaderControl control;
  return control;
}

void StartDownloader(const std::string& executable, const DownloaderParams& params) {
  ProcessDownloader().StartDownloader(executable, params);
}
bool IsDownloaderRunning() { return ProcessDownloader().IsDownloaderRunning(); }
void CloseDownloaderChannel() { ProcessDownloader().CloseDownloaderChannel(); }
bool SendDownloaderCommand(std::string_view command) {
  return ProcessDownloader().SendDownloaderCommand(command);
}
bool RequestDownloaderValue(std::string_view key) {
  return ProcessDownloader().RequestDownloaderValue(key);
}
bool PollDownloader(DownloaderStatus& status) { return ProcessDownloader().PollDownloader(status); }

}  // namespace kestra::dlctl
