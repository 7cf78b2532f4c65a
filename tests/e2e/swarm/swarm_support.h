// What the swarm tests share: kestra-tracker as a child, a task published
// beside a rate-limited nginx, the cores' command lines, questions to a core
// over its control channel, and the file and memory checks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/logged_nginx.h"
#include "tests/support/real_core.h"
#include "tests/support/temp_dir.h"

namespace kestra::swarm {

// Every core of these tests runs with the limits the updater passes.
inline const std::vector<std::string> kLimits = {"-DownloadLimit", "1000000", "-UploadLimit", "1000000"};

// kestra-tracker on a free port; its lines go to a file. `prefix` runs it
// through another program (ip netns exec NS).
class TrackerProcess {
 public:
  explicit TrackerProcess(const std::string& bind = "127.0.0.1", const std::vector<std::string>& prefix = {});
  ~TrackerProcess();
  TrackerProcess(const TrackerProcess&) = delete;
  TrackerProcess& operator=(const TrackerProcess&) = delete;

  bool up() const { return !port_.empty(); }
  std::string Output() const;
  // "IP:PORT" as a torrent names it.
  std::string Address() const { return bind_ + ":" + port_; }
  // Lines of the output that contain the text.
  std::size_t Count(const std::string& text) const;

 private:
  test::TempDir dir_;
  std::string bind_;
  std::optional<platform::process::Pid> pid_;
  std::string port_;
};

// Generated files published by kestra-seed under an nginx that sends each
// answer at most `rate` per second ("64k"), with a tracker in the torrent.
class SwarmTask {
 public:
  SwarmTask(const std::vector<std::pair<std::string, std::size_t>>& sizes, unsigned seed,
            std::uint32_t block_size, const std::string& rate, const std::string& tracker);

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const test::TaskFiles& files() const { return files_; }
  std::uint32_t block_size() const { return block_size_; }
  std::string Url() const { return nginx_->Url("/task"); }
  // Body bytes nginx sent for the task (files, torrent and seed).
  std::uint64_t CdnBytes() const { return nginx_->BytesUnder("/task/"); }
  // The requests nginx answered, in its log's order.
  std::vector<test::LoggedNginx::Line> CdnLines() const { return nginx_->Lines(); }
  // Ends the CDN once it has logged every request, even those cut off by a
  // client while the rate limit held them back; CdnBytes is then final.
  bool FinishCdn(int timeout_ms) { return nginx_->Finish(timeout_ms); }
  const std::string& web_root() const { return www_.path(); }

  // Writes the complete files below dir, as a player who has them holds them.
  void Place(const std::string& dir) const;
  // Writes only the files whose names are listed.
  void Place(const std::string& dir, const std::vector<std::string>& names) const;
  // Empty when every file below dir is the published one, else what differs.
  std::string Differences(const std::string& dir) const;

 private:
  test::TaskFiles files_;
  std::uint32_t block_size_;
  test::TempDir www_;
  std::unique_ptr<test::LoggedNginx> nginx_;
  std::string why_;
};

// The command line of a core downloading the task into dir from url, bound
// to local_ip, with the standard limits; extra arguments appended.
std::vector<std::string> CoreArgs(const std::string& dir, const std::string& url,
                                  const std::vector<std::string>& extra = {},
                                  const std::string& local_ip = "127.0.0.1");

// Asks the core ("get SELECTOR") and waits for the line "KEY=VALUE"; the
// value as a number, nothing when no answer came.
std::optional<std::uint64_t> AskNumber(test::Core& core, const std::string& selector, const std::string& key);
// The TCP port the core listens on for peers ("get state"), once the core has
// its user id from the tracker; nothing when it has no port or no id came.
// Before its first login a core signs what it sends with uid -1, which every
// peer refuses; real peers only learn of a core through the tracker anyway.
std::optional<std::uint16_t> ListenPort(test::Core& core);
// True once the core has written every byte ("stat" reports IncompleteByte=0).
bool Complete(test::Core& core);

// The end of a long text, for failure messages.
std::string Tail(const std::string& text, std::size_t bytes = 3000);

// Resident memory of a process in KiB (/proc/PID/status), nothing when gone.
std::optional<std::uint64_t> ResidentKb(int pid);

}  // namespace kestra::swarm
