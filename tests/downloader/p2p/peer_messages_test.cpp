// The peer messages: every type decodes to what was encoded with its fields
// where a peer reads them, and every malformed message is an error value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downloader/p2p/peer_messages.h"

namespace {

namespace pm = zelt::peer_msg;

// Reads four bytes at `at` as a little-endian unsigned value: the loop starts at the highest byte
// (k = 3) and shifts each lower one in after it, so bytes 01 02 00 00 give 0x0201 = 513. Nothing
// checks the bounds, so callers keep at + 4 within the string.
std::uint32_t At32(const std::string& d, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<std::uint8_t>(d[at + k]);
  return v;
}

// Writes v little-endian over four bytes that already exist at `at`. It is the inverse of At32 and
// never grows the string.
void Set32(std::string& d, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) d[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

// Every good message must carry this seq, uid and token in bytes 4 to 15. The type written at byte
// 0 is the encoder's own, not the 0 given here.
const pm::PacketHeader kHead = pm::Header(0, 77, 1234, 0xCAFEF00D);
// Its fields in order: file 3, index 9, start 9 * 65536, length 65536. In a request they sit at
// offsets 20, 24, 28 and 32.
const pm::BlockRef kBlock{3, 9, 9 * 65536, 65536};

// A correctly encoded message, the type code it must carry and its total size in bytes, the
// 20-byte header included.
struct Good {
  const char* name;
  std::string bytes;
  std::uint32_t type;
  std::size_t size;
};

// Each size is the 20-byte header plus the body. A block reference is 16 bytes (36). The ack adds
// a 4-byte code (40). The send adds its 100 data bytes to a 36-byte head (136). A bitmap report
// has 12 bytes before its bitmap, so 3 bitmap bytes give 35 and none give 32.
std::vector<Good> GoodMessages() {
  const std::string data(100, 'x');
  return {
      {"CancelRequest", pm::EncodeCancelRequest(kHead), pm::kCancelRequest, 20},
      {"ReqFilePart", pm::EncodeReqFilePart(kHead, kBlock), pm::kReqFilePart, 36},
      {"ReqFilePartAck", pm::EncodeReqFilePartAck(kHead, pm::kReplyBusy, kBlock), pm::kReqFilePartAck, 40},
      {"ReqFilePartSend", pm::EncodeReqFilePartSend(kHead, {3, 9, 100, 0}, data), pm::kReqFilePartSend, 136},
      {"FileBitMapRequest", pm::EncodeFileBitMapRequest(kHead, 5), pm::kFileBitMapRequest, 24},
      {"FileBitMapReport", pm::EncodeFileBitMapReport(kHead, 5, 0, std::string("\xF0\x01\x80", 3)),
       pm::kFileBitMapReport, 35},
      {"FileBitMapReportEmpty", pm::EncodeFileBitMapReport(kHead, 5, 0, ""), pm::kFileBitMapReport, 32},
      {"FileBlockComplete", pm::EncodeFileBlockComplete(kHead, kBlock), pm::kFileBlockComplete, 36},
      {"ProtocalVersion", pm::EncodeProtocalVersion(kHead), pm::kProtocalVersion, 24},
  };
}

// The header is type at 0, seq at 4, uid at 8, token at 12, then at 16 the body length, which is
// the total minus 20. std::visit reads the header from whichever alternative Decode produced.
TEST(PeerMessages, EveryTypeCarriesItsHeaderAndDecodes) {
  for (const Good& g : GoodMessages()) {
    SCOPED_TRACE(g.name);
    ASSERT_EQ(g.bytes.size(), g.size);
    EXPECT_EQ(At32(g.bytes, 0), g.type);
    EXPECT_EQ(At32(g.bytes, 4), 77u);
    EXPECT_EQ(At32(g.bytes, 8), 1234u);
    EXPECT_EQ(At32(g.bytes, 12), 0xCAFEF00Du);
    EXPECT_EQ(At32(g.bytes, 16), g.size - 20);
    EXPECT_EQ(pm::TypeOf(g.bytes), g.type);
    const pm::Decoded d = pm::Decode(g.bytes);
    ASSERT_TRUE(d.ok()) << pm::ErrorText(d.error);
    const pm::PacketHeader h = std::visit([](const auto& m) { return m.header; }, d.message);
    EXPECT_EQ(h.type, g.type);
    EXPECT_EQ(h.seq, 77u);
    EXPECT_EQ(h.uid, 1234);
    EXPECT_EQ(h.token, 0xCAFEF00Du);
  }
}

TEST(PeerMessages, FieldsSitAtTheirOffsetsAndComeBack) {
  const std::string req = pm::EncodeReqFilePart(kHead, kBlock);
  EXPECT_EQ(At32(req, 20), 3u);
  EXPECT_EQ(At32(req, 24), 9u);
  EXPECT_EQ(At32(req, 28), 9u * 65536);
  EXPECT_EQ(At32(req, 32), 65536u);
  EXPECT_EQ(std::get<pm::ReqFilePart>(pm::Decode(req).message).block, kBlock);

  // The ack puts its code at 20 and moves the block reference four bytes later: file at 24, length
  // at 36. kReplyFail is written as 2.
  const std::string ack = pm::EncodeReqFilePartAck(kHead, pm::kReplyFail, kBlock);
  EXPECT_EQ(At32(ack, 20), 2u);
  EXPECT_EQ(At32(ack, 24), 3u);
  EXPECT_EQ(At32(ack, 36), 65536u);
  const auto a = std::get<pm::ReqFilePartAck>(pm::Decode(ack).message);
  EXPECT_EQ(a.code, pm::kReplyFail);
  EXPECT_EQ(a.block, kBlock);

  // The 999 given as length is not written: the encoder writes the data's size, 5, and Decode
  // returns that.
  const std::string send = pm::EncodeReqFilePartSend(kHead, {3, 9, 200, 999}, "hello");
  EXPECT_EQ(At32(send, 32), 5u);  // the length is the data's
  const auto s = std::get<pm::ReqFilePartSend>(pm::Decode(send).message);
  EXPECT_EQ(s.block, (pm::BlockRef{3, 9, 200, 5}));
  EXPECT_EQ(s.data, "hello");

  // A report holds the file at 20, the 0 argument at 24 and at 28 the bitmap's byte count. The
  // bitmap bytes follow.
  const std::string rep = pm::EncodeFileBitMapReport(kHead, 6, 0, std::string("\x81\x00", 2));
  EXPECT_EQ(At32(rep, 20), 6u);
  EXPECT_EQ(At32(rep, 24), 0u);
  EXPECT_EQ(At32(rep, 28), 2u);
  const auto r = std::get<pm::FileBitMapReport>(pm::Decode(rep).message);
  EXPECT_EQ(r.file_id, 6u);
  EXPECT_EQ(r.bitmap, std::string("\x81\x00", 2));

  EXPECT_EQ(std::get<pm::FileBitMapRequest>(pm::Decode(pm::EncodeFileBitMapRequest(kHead, 8)).message).file_id, 8u);
  EXPECT_EQ(std::get<pm::FileBlockComplete>(pm::Decode(pm::EncodeFileBlockComplete(kHead, kBlock)).message).block,
            kBlock);
  EXPECT_EQ(std::get<pm::ProtocalVersion>(pm::Decode(pm::EncodeProtocalVersion(kHead, 3)).message).version, 3u);
  // Without a version argument the encoder writes 2.
  EXPECT_EQ(At32(pm::EncodeProtocalVersion(kHead), 20), 2u);
}

// A malformed input and the one error Decode must give for it.
struct Bad {
  const char* name;
  std::string bytes;
  pm::Error error;
};

// Overwrites one field and leaves the header's length field as it was, so only that field is
// wrong.
std::string With32(std::string d, std::size_t at, std::uint32_t v) {
  Set32(d, at, v);
  return d;
}

// Appends bytes and keeps the header's length in step, so that only the
// type's own rule is broken.
std::string Longer(std::string d, std::size_t extra) {
  d.append(extra, '\0');
  Set32(d, 16, static_cast<std::uint32_t>(d.size() - 20));
  return d;
}

// Cuts bytes from the end and rewrites the length field to match, so only the type's size rule is
// broken. Set32 writes bytes 16 to 19, so the result must keep at least 20 bytes.
std::string Shorter(std::string d, std::size_t fewer) {
  d.resize(d.size() - fewer);
  Set32(d, 16, static_cast<std::uint32_t>(d.size() - 20));
  return d;
}

// A block message built in place (its head, then the bytes) is the message
// built in one piece.
TEST(PeerMessages, BlockHeadFollowedByItsBytesIsTheWholeBlockMessage) {
  // The three sizes run from a single byte to the largest block. The head alone is
  // kReqFilePartSendHead bytes, and it takes the data's length from block.length, which is set to
  // the data's size.
  for (const std::string& data : {std::string("x"), std::string(1000, 'q'), std::string(pm::kMaxBlockBytes, 'z')}) {
    SCOPED_TRACE(data.size());
    const pm::BlockRef block{3, 9, 200, static_cast<std::uint32_t>(data.size())};
    const std::string head = pm::EncodeReqFilePartSendHead(kHead, block);
    ASSERT_EQ(head.size(), pm::kReqFilePartSendHead);
    EXPECT_TRUE(head + data == pm::EncodeReqFilePartSend(kHead, block, data));
  }
}

// The cases test each rule on its own. The uid at 8 is signed, so 0x80000000 is the most negative
// value. Type 100 is valid in the tracker protocol but unknown here. The field at 16 must equal
// size - 20, and the version's body is 4 bytes, so 3 is off by one. A report's count at 28 must
// equal its 4 bitmap bytes. Growing a send by the whole message limit gives kTooLong, not
// kBlockLength.
TEST(PeerMessages, MalformedMessagesAreErrors) {
  const std::string version = pm::EncodeProtocalVersion(kHead);
  const std::string send = pm::EncodeReqFilePartSend(kHead, {1, 0, 0, 0}, std::string(64, 'b'));
  const std::string report = pm::EncodeFileBitMapReport(kHead, 1, 0, std::string(4, '\xFF'));
  const std::vector<Bad> cases = {
      {"empty", "", pm::Error::kShort},
      {"below the header", version.substr(0, 19), pm::Error::kShort},
      {"negative uid", With32(version, 8, 0xFFFFFFFFu), pm::Error::kNegativeUid},
      {"most negative uid", With32(version, 8, 0x80000000u), pm::Error::kNegativeUid},
      {"unknown type", With32(version, 0, 602), pm::Error::kUnknownType},
      {"tracker type", With32(version, 0, 100), pm::Error::kUnknownType},
      {"header length off by one", With32(version, 16, 3), pm::Error::kHeaderLength},
      {"header length huge", With32(version, 16, 0xFFFFFFFFu), pm::Error::kHeaderLength},
      {"version short", Shorter(version, 4), pm::Error::kShort},
      {"version long", Longer(version, 4), pm::Error::kWrongLength},
      {"cancel long", Longer(pm::EncodeCancelRequest(kHead), 1), pm::Error::kWrongLength},
      {"request short", Shorter(pm::EncodeReqFilePart(kHead, kBlock), 1), pm::Error::kShort},
      {"request long", Longer(pm::EncodeReqFilePart(kHead, kBlock), 4), pm::Error::kWrongLength},
      {"ack short", Shorter(pm::EncodeReqFilePartAck(kHead, 1, kBlock), 4), pm::Error::kShort},
      {"bitmap request long", Longer(pm::EncodeFileBitMapRequest(kHead, 1), 4), pm::Error::kWrongLength},
      {"complete short", Shorter(pm::EncodeFileBlockComplete(kHead, kBlock), 2), pm::Error::kShort},
      {"send below its head", Shorter(pm::EncodeReqFilePartSend(kHead, kBlock, ""), 1), pm::Error::kShort},
      {"send longer than its block", Longer(send, 1), pm::Error::kBlockLength},
      {"send shorter than its block", Shorter(send, 1), pm::Error::kBlockLength},
      {"send block length huge", With32(send, 32, 0xFFFFFFF0u), pm::Error::kBlockLength},
      {"report below its head", Shorter(pm::EncodeFileBitMapReport(kHead, 1, 0, ""), 1), pm::Error::kShort},
      {"report n too large", With32(report, 28, 5), pm::Error::kBitmapLength},
      {"report n too small", With32(report, 28, 3), pm::Error::kBitmapLength},
      {"report n huge", With32(report, 28, 0xFFFFFFFFu), pm::Error::kBitmapLength},
      {"report extra bytes", Longer(report, 2), pm::Error::kBitmapLength},
      {"over the message limit", Longer(send, pm::kMaxPeerMessage), pm::Error::kTooLong},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    const pm::Decoded d = pm::Decode(c.bytes);
    EXPECT_FALSE(d.ok());
    EXPECT_EQ(d.error, c.error) << pm::ErrorText(d.error);
  }
}

// The head plus kMaxBlockBytes of data is exactly kMaxPeerMessage, so a message at the limit is
// accepted.
TEST(PeerMessages, LargestBlockFitsTheMessageLimit) {
  const std::string data(pm::kMaxBlockBytes, 'z');
  const std::string send = pm::EncodeReqFilePartSend(kHead, {0, 0, 0, 0}, data);
  EXPECT_EQ(send.size(), pm::kMaxPeerMessage);
  const pm::Decoded d = pm::Decode(send);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(std::get<pm::ReqFilePartSend>(d.message).data.size(), pm::kMaxBlockBytes);
}

// Every proper prefix, n from 0 to size - 1, is taken as a view without copying. A prefix under 20
// bytes has no full header. A longer one still carries the full message's length field at 16,
// which no longer matches.
TEST(PeerMessages, EveryPrefixOfEveryGoodMessageIsRefusedWithoutCrashing) {
  for (const Good& g : GoodMessages()) {
    SCOPED_TRACE(g.name);
    for (std::size_t n = 0; n < g.bytes.size(); ++n) {
      EXPECT_FALSE(pm::Decode(std::string_view(g.bytes).substr(0, n)).ok()) << n;
    }
  }
}

}  // namespace
