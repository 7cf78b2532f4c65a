// The diagnostic report text and the report bodies built from hostile
// names: file names (with separators, brackets, newlines, GBK trail bytes)
// in the block-state section, labels and values of further entries, the
// project name. The text must stay within its bounds and every body must
// end with its code.
//
// Input: NUL-separated fields: the mask byte, then file names, a
// "\x01" field, then label/value pairs.
// fuzz-libs: kestra_stats
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "downloader/stats/http_report.h"
#include "downloader/stats/report_text.h"
#include "fuzz/support/byte_reader.h"

using kestra::fuzz::Require;

namespace {

class HostileSources : public zelt::IReportSources {
 public:
  std::vector<std::string> names;
  zelt::ReportEntries entries;
  std::string BlockStates() override {
    std::string text;
    for (const std::string& n : names) text += n + "\n" + "5AFF\n";
    return text;
  }
  std::vector<std::int32_t> StateHistory() override {
    std::vector<std::int32_t> states;
    for (const std::string& n : names) states.push_back(n.empty() ? -1 : static_cast<signed char>(n[0]));
    return states;
  }
  zelt::ReportEntries ConfigurationEntries() override { return entries; }
  zelt::ReportEntries StatisticsEntries() override { return entries; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestra::fuzz::ByteReader in(data, size);
  const std::int32_t mask = static_cast<std::int8_t>(in.Byte());
  HostileSources sources;
  while (!in.empty()) {
    std::string field(in.Field());
    if (field == "\x01") break;
    if (sources.names.size() < 64) sources.names.push_back(field);
  }
  while (!in.empty() && sources.entries.size() < 256) {
    std::string label(in.Field());
    std::string value(in.Field());
    sources.entries.emplace_back(label, value);
  }
  zelt::ReportBook book;
  zelt::CollectSections(book, zelt::EffectiveMask(mask, zelt::kStallReportAll), sources);
  Require(book.size() <= zelt::kMaxReportEntries);
  const std::string text = book.Render();
  Require(text.size() <= zelt::kMaxReportEntries * (zelt::kMaxReportLabelBytes + zelt::kMaxReportValueBytes + 4));
  Require(book.empty() == text.empty());
  if (!text.empty()) Require(text.front() == '[' && text.back() == '\n');
  const std::string project = sources.names.empty() ? std::string() : sources.names.front();
  for (int kind = -1; kind <= 4; ++kind) {
    const std::string body = zelt::ReportBody({"127.0.0.1", "127.0.0.53"}, text, kind, project);
    const std::string tail = "[TracertCode]\n" + std::to_string(zelt::TracertCode(kind));
    Require(body.size() >= tail.size() && body.compare(body.size() - tail.size(), tail.size(), tail) == 0);
    Require(body.rfind("clientip=127.0.0.1&dns=127.0.0.53&proj=", 0) == 0);
  }
  return 0;
}
