// Server addresses: SplitUrl and the task addresses derived from a patch or
// installer address.
// fuzz-libs: kestra_config kestra_platform
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/byte_reader.h"
#include "updater/config/scan.h"
#include "updater/config/urls.h"

namespace {

namespace config = kestra::config;
using kestra::fuzz::Require;

// A port text as the HTTP client receives it: the decimal of a 16-bit port.
bool IsPortText(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 0xFFFF;
}

// What an accepted address splits into: "http://", a host part of up to
// kMaxUrlHost bytes that are not "/", then the path. The path begins with
// the "/" that ended the host part, unless the host part was cut at its
// bound: then the rest of it begins the path (after any blanks).
void CheckSplit(std::string_view url, const config::SplitUrlResult& split) {
  Require(url.substr(0, config::kUrlScheme.size()) == config::kUrlScheme);
  const std::string_view rest = url.substr(config::kUrlScheme.size());
  const std::size_t slash = rest.find('/');
  const bool host_cut = slash == std::string_view::npos || slash > config::kMaxUrlHost;
  const std::string_view host_part = rest.substr(0, std::min(slash, config::kMaxUrlHost));
  std::string_view after_host = rest.substr(host_part.size());
  if (host_cut) {
    while (!after_host.empty() && config::IsScanSpace(after_host.front())) after_host.remove_prefix(1);
  } else {
    Require(split.path.front() == '/');
  }
  Require(split.path.size() <= config::kMaxUrlPath);
  Require(after_host.substr(0, split.path.size()) == split.path);

  // The host is the host part, or its text before the colon when a port
  // number follows; without a colon the port is 80.
  Require(split.host.size() <= config::kMaxUrlHost);
  Require(IsPortText(split.port_text));
  const std::size_t colon = host_part.find(':');
  if (colon == std::string_view::npos) {
    Require(split.host == host_part && split.port_text == "80");
  } else {
    Require(split.host == host_part || split.host == host_part.substr(0, colon));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestra::fuzz::ByteReader in(data, size);
  const std::string_view url = in.Field('\n');
  const std::string_view base = in.Rest();

  const config::SplitUrlResult split = config::SplitUrl(url);
  if (split.ok()) CheckSplit(url, split);
  const std::string name = config::UrlFileName(url);
  Require(name.find('/') == std::string::npos && name.size() <= url.size());
  (void)config::TaskUrlForPatch(url, base);
  (void)config::TaskUrlForPack(url);
  return 0;
}
