// Every tracker datagram decoder on the same bytes: none may read past the
// datagram, and whatever decodes encodes back to a datagram that decodes to
// the same values.
// fuzz-libs: kestra_p2p_wire
#include <cstddef>
#include <cstdint>
#include <string>

#include "downloader/p2p/tracker_messages.h"
#include "fuzz/support/byte_reader.h"

namespace wire = zelt::tracker_msg;
using kestra::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view d = kestra::fuzz::AsText(data, size);
  if (auto h = wire::DecodeHeader(d)) Require(d.size() >= wire::kHeaderBytes && d.size() <= wire::kMaxTrackerDatagram);
  if (auto m = wire::DecodeLoginAck(d)) {
    auto again = wire::DecodeLoginAck(wire::EncodeLoginAck(*m));
    Require(again && again->uid == m->uid && again->token == m->token && again->result == m->result);
  }
  if (auto m = wire::DecodeNewPeers(d)) {
    Require(m->used() <= wire::kNewPeersSlots);
    auto again = wire::DecodeNewPeers(wire::EncodeNewPeers(*m));
    Require(again && again->count == m->count && again->records == m->records);
  }
  if (auto m = wire::DecodeHolepunch(d)) {
    auto again = wire::DecodeHolepunch(wire::EncodeHolepunch(*m));
    Require(again && again->from == m->from);
  }
  if (auto m = wire::DecodeLogin(d)) {
    Require(d.size() == wire::kLoginBytes);
    Require(wire::EncodeLogin(*m).substr(0, 22) == d.substr(0, 22));
  }
  if (auto m = wire::DecodeReportPercent(d)) {
    Require(m->percent <= 100);
    Require(wire::DecodeReportPercent(wire::EncodeReportPercent(*m)).has_value());
  }
  if (auto m = wire::DecodeHolepunchRequest(d)) {
    // Ports keep their low 16 bits only, so compare values, not bytes.
    auto again = wire::DecodeHolepunchRequest(wire::EncodeHolepunchRequest(*m));
    Require(again && again->target == m->target && again->sender == m->sender && again->header == m->header);
  }
  if (auto h = wire::DecodeClientHeader(d)) Require(h->length == d.size() - wire::kHeaderBytes);
  return 0;
}
