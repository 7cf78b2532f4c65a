// Reads the control channel on a thread of its own. The driver may be busy
// in one long step (a seed fetched from a slow server, a scan); the reader
// still sees "quit" at once and calls its hook, so that the program ends in
// time whatever it is doing. Every line, "quit" included, is also queued for
// the control service to carry out in order on the driver's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "shared/interactive/interactive.h"

namespace zelt {

// Lines kept waiting at most; a peer that floods the channel faster than the
// driver carries lines out is paused (reading stops until there is room).
inline constexpr std::size_t kMaxQueuedCommands = 1024;
inline constexpr std::uint32_t kCommandPollMs = 10;

class CommandReader {
 public:
  // on_quit runs on the reader's thread, once, when a "quit" line arrives.
  CommandReader(kestra::interactive::IInteractive& channel, std::function<void()> on_quit);
  ~CommandReader();
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;

  // The next line read, if any.
  bool Take(std::string& line);

 private:
  void Loop();

  kestra::interactive::IInteractive& channel_;
  std::function<void()> on_quit_;
  std::atomic<bool> running_{true};
  bool quit_seen_ = false;  // reader thread only
  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::thread thread_;
};

}  // namespace zelt
