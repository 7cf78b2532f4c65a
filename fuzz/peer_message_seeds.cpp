// Seeds: every peer message as our encoders write them, framed as a link
// sends them, one per file and all of them in one stream.
// fuzz-libs: kestra_p2p_wire kestra_dlnet
#include <string>
#include <vector>

#include "downloader/net/frame_codec.h"
#include "downloader/p2p/peer_messages.h"
#include "fuzz/support/seed_writer.h"

namespace pm = zelt::peer_msg;

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  const pm::PacketHeader h = pm::Header(0, 1, 7, 0x1234);
  const pm::BlockRef b{1, 2, 2 * 64, 64};
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"version", pm::EncodeProtocalVersion(h)},
      {"cancel", pm::EncodeCancelRequest(h)},
      {"request", pm::EncodeReqFilePart(h, b)},
      {"ack", pm::EncodeReqFilePartAck(h, pm::kReplyBusy, b)},
      {"send", pm::EncodeReqFilePartSend(h, b, std::string(64, 'd'))},
      {"bitmap_request", pm::EncodeFileBitMapRequest(h, 1)},
      {"bitmap_report", pm::EncodeFileBitMapReport(h, 1, 0, std::string("\xFF\x0F\x01", 3))},
      {"complete", pm::EncodeFileBlockComplete(h, b)},
  };
  std::string stream(1, '\x07');
  for (const auto& [name, message] : messages) {
    kestra::fuzz::WriteSeed(dir, name, std::string(1, '\x3F') + zelt::EncodeFrame(message));
    stream += zelt::EncodeFrame(message);
  }
  kestra::fuzz::WriteSeed(dir, "stream", stream);
  return 0;
}
