/*
 * Polls the channel on a thread started in the constructor. Each line read is queued for Take to
 * hand out in arrival order, and on_quit_ is called on the first quit word. The destructor stops
 * the loop and joins the thread.
 */
#include "downloader/services/command_reader.h"

#include "downloader/services/command_words.h"
#include "platform/clock.h"
#include "shared/protocol/protocol.h"

namespace zelt {

CommandReader::CommandReader(kestra::interactive::IInteractive& channel, std::function<void()> on_quit)
    : channel_(channel), on_quit_(std::move(on_quit)) {
  thread_ = std::thread([this] { Loop(); });
}

CommandReader::~CommandReader() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

bool CommandReader::Take(std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lines_.empty()) return false;
  line = std::move(lines_.front());
  lines_.pop_front();
  return true;
}

void CommandReader::Loop() {
  std::string line;
  while (running_) {
    bool room;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      room = lines_.size() < kMaxQueuedCommands;
    }
    // A full queue and an empty channel both lead to a 10 ms sleep before the next try.
    if (!room || !channel_.ReadLine(line)) {
      platform::clock::SleepMs(kCommandPollMs);
      continue;
    }
    const bool quit = CommandWords(line).Word() == kestra::protocol::kCmdQuit;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    }
    // Later quit lines are still queued but do not call the hook again.
    if (quit && !quit_seen_) {
      quit_seen_ = true;
      if (on_quit_) on_quit_();
    }
  }
}

}  // namespace zelt
