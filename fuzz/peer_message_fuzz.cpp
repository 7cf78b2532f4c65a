// Peer messages as a link receives them: the bytes go through the frame
// decoder of peer links (its message limit), and every message it gives is
// decoded. A decoded message never points outside its bytes, and encoding it
// again gives exactly the bytes it came from.
//
// Input: [read size byte][stream of frames].
// fuzz-libs: kestra_p2p_wire kestra_dlnet
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>
#include <variant>

#include "downloader/net/frame_codec.h"
#include "downloader/p2p/peer_messages.h"
#include "fuzz/support/byte_reader.h"

namespace pm = zelt::peer_msg;
using kestra::fuzz::Require;

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

std::string Again(const pm::Message& m) {
  struct Encoder {
    std::string operator()(const pm::CancelRequest& x) { return pm::EncodeCancelRequest(x.header); }
    std::string operator()(const pm::ReqFilePart& x) { return pm::EncodeReqFilePart(x.header, x.block); }
    std::string operator()(const pm::ReqFilePartAck& x) { return pm::EncodeReqFilePartAck(x.header, x.code, x.block); }
    std::string operator()(const pm::ReqFilePartSend& x) { return pm::EncodeReqFilePartSend(x.header, x.block, x.data); }
    std::string operator()(const pm::FileBitMapRequest& x) { return pm::EncodeFileBitMapRequest(x.header, x.file_id); }
    std::string operator()(const pm::FileBitMapReport& x) {
      return pm::EncodeFileBitMapReport(x.header, x.file_id, x.first_byte, x.bitmap);
    }
    std::string operator()(const pm::FileBlockComplete& x) { return pm::EncodeFileBlockComplete(x.header, x.block); }
    std::string operator()(const pm::ProtocalVersion& x) { return pm::EncodeProtocalVersion(x.header, x.version); }
  };
  return std::visit(Encoder{}, m);
}

void Check(const std::string& message) {
  const pm::Decoded d = pm::Decode(message);
  if (!d.ok()) return;
  Require(message.size() >= pm::kHeaderBytes && message.size() <= pm::kMaxPeerMessage);
  const std::string_view whole(message);
  if (const auto* s = std::get_if<pm::ReqFilePartSend>(&d.message)) {
    Require(Inside(s->data, whole) && s->data.size() == s->block.length);
  }
  if (const auto* r = std::get_if<pm::FileBitMapReport>(&d.message)) {
    Require(Inside(r->bitmap, whole) && r->bitmap.size() + pm::kFileBitMapReportHead == message.size());
  }
  Require(Again(d.message) == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;
  // The whole input as one message too, without the frame around it.
  Check(std::string(bytes, n));
  zelt::FrameDecoder decoder(static_cast<std::uint32_t>(pm::kMaxPeerMessage));
  for (std::size_t pos = 0; pos < n; pos += piece) {
    if (!decoder.Feed(bytes + pos, std::min(piece, n - pos), Check)) break;
  }
  return 0;
}
