// Several kestra-tracker processes behind one loopback address: each binds
// the same UDP port with --reuse-port, and the kernel hands each datagram to
// one of them by a hash of its source, so that one client's datagrams keep
// reaching the same instance while it lives. The tests learn which instance
// served a datagram from the line it prints for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tracker_child.h"

namespace kestra::test {

// One "recv TYPE from IP:PORT uid=N[ dropped]" line of a tracker.
struct DatagramLine {
  std::string type;
  std::string source;  // "IP:PORT"
  std::int32_t uid = 0;
  bool dropped = false;
};

// The datagram lines of a tracker's output, in order.
std::vector<DatagramLine> DatagramLines(const std::string& output);

class TrackerFleet {
 public:
  // bin_dir: where kestra-tracker was built; shared_args go to every
  // instance (--store, --stats, ...). The first instance takes a free port,
  // the others bind it too.
  TrackerFleet(const std::string& bin_dir, std::size_t instances, const std::vector<std::string>& shared_args);

  // True when every instance listens on the shared port.
  bool up() const;
  std::size_t size() const { return members_.size(); }
  const std::string& port() const { return port_; }
  // "127.0.0.1:PORT", as a task's tracker list names it.
  std::string Address() const { return "127.0.0.1:" + port_; }
  std::uint16_t PortNumber() const;

  TrackerChild& instance(std::size_t i) { return *members_[i]; }
  const TrackerChild& instance(std::size_t i) const { return *members_[i]; }
  bool alive(std::size_t i) const { return members_[i]->running(); }
  // SIGKILL to one instance; true once it has ended.
  bool Kill(std::size_t i) { return members_[i]->KillHard(); }

  // The port of the instance's --metrics line, once it has printed one.
  std::optional<std::uint16_t> MetricsPort(std::size_t i) const;

  // The instances that printed a line for a datagram from the source
  // ("IP:PORT"), in index order.
  std::vector<std::size_t> Receivers(const std::string& source) const;
  // Every instance's output, each under a heading, for failure messages.
  std::string Outputs() const;

 private:
  std::vector<std::unique_ptr<TrackerChild>> members_;
  std::string port_;
};

}  // namespace kestra::test
