/*
 * Parses trackers' per-datagram lines and runs a group of TrackerChild instances on one port. The
 * first instance picks a free port, and every later one is started with --reuse-port on that port.
 * The fleet's queries read the instances' output files afresh.
 */
#include "tests/support/tracker_fleet.h"

#include <cstdlib>
#include <regex>

#include "tests/support/wait_until.h"

namespace kestra::test {

std::vector<DatagramLine> DatagramLines(const std::string& output) {
  static const std::regex line("recv ([A-Za-z0-9]+) from ([0-9.]+:[0-9]+) uid=(-?[0-9]+)( dropped)?\n");
  std::vector<DatagramLine> lines;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    // The uid is parsed as signed decimal; group 4 is the optional " dropped" suffix, so whether
    // it matched gives the flag.
    lines.push_back({m[1].str(), m[2].str(), static_cast<std::int32_t>(std::strtol(m[3].str().c_str(), nullptr, 10)),
                     m[4].matched});
  }
  return lines;
}

TrackerFleet::TrackerFleet(const std::string& bin_dir, std::size_t instances,
                           const std::vector<std::string>& shared_args) {
  std::vector<std::string> args = shared_args;
  args.push_back("--reuse-port");
  for (std::size_t i = 0; i < instances; ++i) {
    members_.push_back(std::make_unique<TrackerChild>(bin_dir, args, i == 0 ? "0" : port_));
    if (i == 0) port_ = members_[0]->port();
    // port_ is set only from the first instance, so this stops the fleet early only when that one
    // never printed its port.
    if (port_.empty()) return;
  }
}

bool TrackerFleet::up() const {
  if (port_.empty()) return false;
  for (const auto& m : members_) {
    // A later instance that did not come up has an empty port and so fails this check.
    if (m->port() != port_) return false;
  }
  return true;
}

std::uint16_t TrackerFleet::PortNumber() const {
  return static_cast<std::uint16_t>(std::strtoul(port_.c_str(), nullptr, 10));
}

std::optional<std::uint16_t> TrackerFleet::MetricsPort(std::size_t i) const {
  std::optional<std::string> port;
  WaitUntil([&] { return (port = members_[i]->Find("metrics on 127\\.0\\.0\\.1:([0-9]+)\n")).has_value(); });
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(std::strtoul(port->c_str(), nullptr, 10));
}

std::vector<std::size_t> TrackerFleet::Receivers(const std::string& source) const {
  std::vector<std::size_t> found;
  const std::string needle = " from " + source + " uid=";
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i]->Output().find(needle) != std::string::npos) found.push_back(i);
  }
  return found;
}

std::string TrackerFleet::Outputs() const {
  std::string all;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const std::string out = members_[i]->Output();
    all += "--- tracker " + std::to_string(i) + (members_[i]->running() ? "" : " (killed)") + "\n";
    // Only the last 4000 characters of each output are kept, marked by a leading "...".
    all += out.size() > 4000 ? "..." + out.substr(out.size() - 4000) : out;
  }
  return all;
}

}  // namespace kestra::test
