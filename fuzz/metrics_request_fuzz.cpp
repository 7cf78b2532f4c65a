// The tracker's HTTP port: request heads as hostile clients send them, and
// the answer made from each.
// fuzz-libs: kestra_trackerops
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/byte_reader.h"
#include "tools/tracker/limits.h"
#include "tools/tracker/metrics_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestra::fuzz::Require;
  namespace kt = kestra::tracker;
  const std::string_view bytes = kestra::fuzz::AsText(data, size);
  kt::RequestHead head;
  const kt::HeadStatus status = kt::ParseRequestHead(bytes, head);
  if (status == kt::HeadStatus::kComplete) {
    Require(!head.method.empty() && head.method.size() <= 16);
    Require(!head.path.empty() && head.path.front() == '/' && head.path.size() <= kt::kMaxRequestTargetBytes);
    Require(head.path.find('?') == std::string::npos);
    const auto end = bytes.find("\r\n\r\n");
    Require(end != std::string_view::npos && end + 4 <= kt::kMaxRequestHeadBytes);
    // The head alone reads the same; any shorter start of it is not complete.
    kt::RequestHead again;
    Require(kt::ParseRequestHead(bytes.substr(0, end + 4), again) == kt::HeadStatus::kComplete);
    Require(again.method == head.method && again.path == head.path);
    Require(kt::ParseRequestHead(bytes.substr(0, end + 3), again) != kt::HeadStatus::kComplete);
  } else {
    Require(head.method.empty() && head.path.empty());
  }
  // Nothing but a full head can be waited for past the bound.
  if (size >= kt::kMaxRequestHeadBytes) Require(status != kt::HeadStatus::kIncomplete);

  kt::TrackerMetrics metrics;
  const kt::HttpAnswer answer = kt::AnswerRequest(status, head, metrics, 1);
  const std::string text = kt::ResponseText(answer);
  Require(text.rfind("HTTP/1.1 " + std::to_string(answer.status) + " ", 0) == 0);
  Require(text.size() >= answer.body.size() && text.compare(text.size() - answer.body.size(), std::string::npos, answer.body) == 0);
  return 0;
}
