/*
 * Turns peer-link messages into bytes and back. Encoders other than EncodeReqFilePartSendHead
 * build the 20-byte header through Start, which sets the length field from the whole message size,
 * then append their little-endian fields. Decode refuses a message by size, uid sign and type,
 * then by its type's fixed size and the header's length, before reading any field, and checks the
 * variable-length types' inner counts last. The views it returns for block data and bitmaps point
 * into the input.
 */
#include "downloader/p2p/peer_messages.h"

#include "shared/codec/little_endian.h"

namespace zelt::peer_msg {
namespace {

using kestra::codec::GetLe32;
using kestra::codec::PutLe32;

// The header with its length set from the whole message's size.
std::string Start(PacketHeader h, std::size_t total) {
  std::string out;
  out.reserve(total);
  PutLe32(out, h.type);
  PutLe32(out, h.seq);
  PutLe32(out, static_cast<std::uint32_t>(h.uid));
  PutLe32(out, h.token);
  // The field counts the body only: a 36-byte ReqFilePart gets 16.
  PutLe32(out, static_cast<std::uint32_t>(total - kHeaderBytes));
  return out;
}

void PutBlock(std::string& out, const BlockRef& b) {
  PutLe32(out, b.file_id);
  PutLe32(out, b.part_id);
  PutLe32(out, b.start);
  PutLe32(out, b.length);
}

// Reads four consecutive u32 from at; Decode calls it only after its size checks put at + 16
// within the bytes.
BlockRef GetBlock(std::string_view d, std::size_t at) {
  return {GetLe32(d, at), GetLe32(d, at + 4), GetLe32(d, at + 8), GetLe32(d, at + 12)};
}

Decoded Fail(Error e) {
  Decoded r;
  r.error = e;
  return r;
}

Decoded Ok(Message m) {
  Decoded r;
  r.message = std::move(m);
  return r;
}

}  // namespace

const char* ErrorText(Error e) {
  switch (e) {
    case Error::kNone: return "ok";
    case Error::kShort: return "short";
    case Error::kTooLong: return "too long";
    case Error::kNegativeUid: return "negative uid";
    case Error::kUnknownType: return "unknown type";
    case Error::kHeaderLength: return "header length";
    case Error::kWrongLength: return "wrong length";
    case Error::kBitmapLength: return "bitmap length";
    case Error::kBlockLength: return "block length";
  }
  // Reached only for a value outside the enum's named ones.
  return "?";
}

PacketHeader Header(std::uint32_t type, std::uint32_t seq, std::int32_t uid, std::uint32_t token) {
  return tracker_msg::MakeHeader(type, seq, uid, token);
}

// Reads only the first field, without checking the rest of the message.
std::uint32_t TypeOf(std::string_view bytes) { return bytes.size() < kHeaderBytes ? 0 : GetLe32(bytes, 0); }

Decoded Decode(std::string_view d) {
  if (d.size() < kHeaderBytes) return Fail(Error::kShort);
  // Checked before the header is read, so a message over 2 MiB is refused whatever its header
  // claims.
  if (d.size() > kMaxPeerMessage) return Fail(Error::kTooLong);
  const PacketHeader h = tracker_msg::GetHeader(d);
  if (h.uid < 0) return Fail(Error::kNegativeUid);

  std::size_t fixed = 0;
  switch (h.type) {
    case kCancelRequest: fixed = kCancelRequestBytes; break;
    case kReqFilePart: fixed = kReqFilePartBytes; break;
    case kReqFilePartAck: fixed = kReqFilePartAckBytes; break;
    case kFileBitMapRequest: fixed = kFileBitMapRequestBytes; break;
    case kFileBlockComplete: fixed = kFileBlockCompleteBytes; break;
    case kProtocalVersion: fixed = kProtocalVersionBytes; break;
    // These have no fixed size; their inner lengths are checked in the second switch.
    case kReqFilePartSend:
    case kFileBitMapReport: break;
    default: return Fail(Error::kUnknownType);
  }
  // A ReqFilePart of 30 bytes is kShort, one of 40 bytes kWrongLength.
  if (fixed != 0 && d.size() != fixed) return Fail(d.size() < fixed ? Error::kShort : Error::kWrongLength);
  // Every type, the variable-length ones too, must carry the body's true size in its header.
  if (h.length != d.size() - kHeaderBytes) return Fail(Error::kHeaderLength);

  switch (h.type) {
    case kCancelRequest: return Ok(CancelRequest{h});
    case kReqFilePart: return Ok(ReqFilePart{h, GetBlock(d, 20)});
    // The code sits at 20 and the block at 24, ending at 40, the type's fixed size.
    case kReqFilePartAck: return Ok(ReqFilePartAck{h, GetLe32(d, 20), GetBlock(d, 24)});
    case kFileBitMapRequest: return Ok(FileBitMapRequest{h, GetLe32(d, 20)});
    case kFileBlockComplete: return Ok(FileBlockComplete{h, GetBlock(d, 20)});
    case kProtocalVersion: return Ok(ProtocalVersion{h, GetLe32(d, 20)});
    case kReqFilePartSend: {
      // Below its 36-byte head the block fields cannot be read.
      if (d.size() < kReqFilePartSendHead) return Fail(Error::kShort);
      const BlockRef b = GetBlock(d, 20);
      // A 1036-byte message must declare a block length of 1000.
      if (b.length != d.size() - kReqFilePartSendHead) return Fail(Error::kBlockLength);
      return Ok(ReqFilePartSend{h, b, d.substr(kReqFilePartSendHead)});
    }
    case kFileBitMapReport: {
      if (d.size() < kFileBitMapReportHead) return Fail(Error::kShort);
      // n follows file_id at 20 and first_byte at 24; a 132-byte report needs n of 100.
      const std::uint32_t n = GetLe32(d, 28);
      if (n != d.size() - kFileBitMapReportHead) return Fail(Error::kBitmapLength);
      return Ok(FileBitMapReport{h, GetLe32(d, 20), GetLe32(d, 24), d.substr(kFileBitMapReportHead)});
    }
    default: return Fail(Error::kUnknownType);
  }
}

std::string EncodeCancelRequest(PacketHeader header) {
  header.type = kCancelRequest;
  return Start(header, kCancelRequestBytes);
}

std::string EncodeReqFilePart(PacketHeader header, const BlockRef& block) {
  header.type = kReqFilePart;
  std::string out = Start(header, kReqFilePartBytes);
  PutBlock(out, block);
  return out;
}

std::string EncodeReqFilePartAck(PacketHeader header, std::uint32_t code, const BlockRef& block) {
  header.type = kReqFilePartAck;
  std::string out = Start(header, kReqFilePartAckBytes);
  PutLe32(out, code);
  PutBlock(out, block);
  return out;
}

std::string EncodeReqFilePartSend(PacketHeader header, BlockRef block, std::string_view data) {
  header.type = kReqFilePartSend;
  // The declared length always matches the appended bytes, whatever the caller set.
  block.length = static_cast<std::uint32_t>(data.size());
  std::string out = Start(header, kReqFilePartSendHead + data.size());
  PutBlock(out, block);
  out.append(data);
  return out;
}

// Written out by hand, since Start would take the length field and the reservation from the head
// alone; here the length counts the block's bytes that follow this head, so a 1000-byte block
// gives 16 + 1000 = 1016.
std::string EncodeReqFilePartSendHead(PacketHeader header, const BlockRef& block) {
  header.type = kReqFilePartSend;
  std::string out;
  out.reserve(kReqFilePartSendHead);
  PutLe32(out, header.type);
  PutLe32(out, header.seq);
  PutLe32(out, static_cast<std::uint32_t>(header.uid));
  PutLe32(out, header.token);
  PutLe32(out, static_cast<std::uint32_t>(kReqFilePartSendHead - kHeaderBytes + block.length));
  PutBlock(out, block);
  return out;
}

std::string EncodeFileBitMapRequest(PacketHeader header, std::uint32_t file_id) {
  header.type = kFileBitMapRequest;
  std::string out = Start(header, kFileBitMapRequestBytes);
  PutLe32(out, file_id);
  return out;
}

std::string EncodeFileBitMapReport(PacketHeader header, std::uint32_t file_id, std::uint32_t first_byte,
                                   std::string_view bitmap) {
  header.type = kFileBitMapReport;
  std::string out = Start(header, kFileBitMapReportHead + bitmap.size());
  PutLe32(out, file_id);
  PutLe32(out, first_byte);
  // n is written from the bitmap's size, the count Decode compares with the trailing bytes.
  PutLe32(out, static_cast<std::uint32_t>(bitmap.size()));
  out.append(bitmap);
  return out;
}

std::string EncodeFileBlockComplete(PacketHeader header, const BlockRef& block) {
  header.type = kFileBlockComplete;
  std::string out = Start(header, kFileBlockCompleteBytes);
  PutBlock(out, block);
  return out;
}

std::string EncodeProtocalVersion(PacketHeader header, std::uint32_t version) {
  header.type = kProtocalVersion;
  std::string out = Start(header, kProtocalVersionBytes);
  PutLe32(out, version);
  return out;
}

}  // namespace zelt::peer_msg
