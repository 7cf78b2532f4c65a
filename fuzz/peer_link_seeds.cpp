// Seeds: what a peer says to the user manager after connecting, framed: the
// handshake, then asking for bitmaps and blocks, offering blocks and sending
// one (right and wrong), cancelling.
// fuzz-libs: kestra_p2p
#include <string>

#include "downloader/net/frame_codec.h"
#include "downloader/p2p/peer_messages.h"
#include "fuzz/support/peer_link_world.h"
#include "fuzz/support/seed_writer.h"

namespace pm = zelt::peer_msg;
using zelt::EncodeFrame;
using zelt::fuzz::kWorldBlock;

int main(int argc, char** argv) {
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  const pm::PacketHeader h = pm::Header(0, 1, 7, 9);
  // Every seed below starts with this framed handshake.
  const std::string hello = EncodeFrame(pm::EncodeProtocalVersion(h));
  // Each block is kWorldBlock bytes long, and its third field is its second field times
  // kWorldBlock: 0 for b0 and kWorldBlock for b1.
  const pm::BlockRef b0{1, 0, 0, kWorldBlock}, b1{1, 1, kWorldBlock, kWorldBlock};
  kestra::fuzz::WriteSeed(dir, "hello", hello);
  // Asks for file 1's bitmap and reports a one-byte bitmap for it.
  kestra::fuzz::WriteSeed(dir, "bitmap", hello + EncodeFrame(pm::EncodeFileBitMapRequest(h, 1)) +
                                             EncodeFrame(pm::EncodeFileBitMapReport(h, 1, 0, "\x02")));
  // Requests both blocks so that the manager serves them.
  kestra::fuzz::WriteSeed(dir, "serve", hello + EncodeFrame(pm::EncodeReqFilePart(h, b0)) +
                                            EncodeFrame(pm::EncodeReqFilePart(h, b1)));
  // After the report, sends block b1 with the world's own bytes for it.
  kestra::fuzz::WriteSeed(dir, "give", hello + EncodeFrame(pm::EncodeFileBitMapReport(h, 1, 0, "\x02")) +
                                           EncodeFrame(pm::EncodeReqFilePartSend(h, b1, zelt::fuzz::WorldBlock(1))));
  // The same block filled with 'x' instead. A wrong block like this can get the sending address
  // refused in later runs.
  kestra::fuzz::WriteSeed(dir, "corrupt", hello + EncodeFrame(pm::EncodeFileBitMapReport(h, 1, 0, "\x02")) +
                                              EncodeFrame(pm::EncodeReqFilePartSend(h, b1, std::string(kWorldBlock, 'x'))));
  // Completes a block, cancels, then acknowledges with kReplyBusy.
  kestra::fuzz::WriteSeed(dir, "cancel", hello + EncodeFrame(pm::EncodeFileBlockComplete(h, b1)) +
                                             EncodeFrame(pm::EncodeCancelRequest(h)) +
                                             EncodeFrame(pm::EncodeReqFilePartAck(h, pm::kReplyBusy, b1)));
  return 0;
}
