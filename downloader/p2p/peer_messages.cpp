#include "downloader/p2p/peer_messages.h"

namespace zelt::peer_msg {
namespace {

void Put32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

std::uint32_t Get32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<std::uint8_t>(d[at + k]);
  return v;
}

// The header with its length set from the whole message's size.
std::string Start(PacketHeader h, std::size_t total) {
  std::string out;
  out.reserve(total);
  Put32(out, h.type);
  Put32(out, h.seq);
  Put32(out, static_cast<std::uint32_t>(h.uid));
  Put32(out, h.token);
  Put32(out, static_cast<std::uint32_t>(total - kHeaderBytes));
  return out;
}

void PutBlock(std::string& out, const BlockRef& b) {
  Put32(out, b.file_id);
  Put32(out, b.part_id);
  Put32(out, b.start);
  Put32(out, b.length);
}

BlockRef GetBlock(std::string_view d, std::size_t at) {
  return {Get32(d, at), Get32(d, at + 4), Get32(d, at + 8), Get32(d, at + 12)};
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
  return "?";
}

PacketHeader Header(std::uint32_t type, std::uint32_t seq, std::int32_t uid, std::uint32_t token) {
  return tracker_msg::MakeHeader(type, seq, uid, token);
}

std::uint32_t TypeOf(std::string_view bytes) { return bytes.size() < kHeaderBytes ? 0 : Get32(bytes, 0); }

Decoded Decode(std::string_view d) {
  if (d.size() < kHeaderBytes) return Fail(Error::kShort);
  if (d.size() > kMaxPeerMessage) return Fail(Error::kTooLong);
  PacketHeader h;
  h.type = Get32(d, 0);
  h.seq = Get32(d, 4);
  h.uid = static_cast<std::int32_t>(Get32(d, 8));
  h.token = Get32(d, 12);
  h.length = Get32(d, 16);
  if (h.uid < 0) return Fail(Error::kNegativeUid);

  std::size_t fixed = 0;
  switch (h.type) {
    case kCancelRequest: fixed = kCancelRequestBytes; break;
    case kReqFilePart: fixed = kReqFilePartBytes; break;
    case kReqFilePartAck: fixed = kReqFilePartAckBytes; break;
    case kFileBitMapRequest: fixed = kFileBitMapRequestBytes; break;
    case kFileBlockComplete: fixed = kFileBlockCompleteBytes; break;
    case kProtocalVersion: fixed = kProtocalVersionBytes; break;
    case kReqFilePartSend:
    case kFileBitMapReport: break;
    default: return Fail(Error::kUnknownType);
  }
  if (fixed != 0 && d.size() != fixed) return Fail(d.size() < fixed ? Error::kShort : Error::kWrongLength);
  if (h.length != d.size() - kHeaderBytes) return Fail(Error::kHeaderLength);

  switch (h.type) {
    case kCancelRequest: return Ok(CancelRequest{h});
    case kReqFilePart: return Ok(ReqFilePart{h, GetBlock(d, 20)});
    case kReqFilePartAck: return Ok(ReqFilePartAck{h, Get32(d, 20), GetBlock(d, 24)});
    case kFileBitMapRequest: return Ok(FileBitMapRequest{h, Get32(d, 20)});
    case kFileBlockComplete: return Ok(FileBlockComplete{h, GetBlock(d, 20)});
    case kProtocalVersion: return Ok(ProtocalVersion{h, Get32(d, 20)});
    case kReqFilePartSend: {
      if (d.size() < kReqFilePartSendHead) return Fail(Error::kShort);
      const BlockRef b = GetBlock(d, 20);
      if (b.length != d.size() - kReqFilePartSendHead) return Fail(Error::kBlockLength);
      return Ok(ReqFilePartSend{h, b, d.substr(kReqFilePartSendHead)});
    }
    case kFileBitMapReport: {
      if (d.size() < kFileBitMapReportHead) return Fail(Error::kShort);
      const std::uint32_t n = Get32(d, 28);
      if (n != d.size() - kFileBitMapReportHead) return Fail(Error::kBitmapLength);
      return Ok(FileBitMapReport{h, Get32(d, 20), Get32(d, 24), d.substr(kFileBitMapReportHead)});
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
  Put32(out, code);
  PutBlock(out, block);
  return out;
}

std::string EncodeReqFilePartSend(PacketHeader header, BlockRef block, std::string_view data) {
  header.type = kReqFilePartSend;
  block.length = static_cast<std::uint32_t>(data.size());
  std::string out = Start(header, kReqFilePartSendHead + data.size());
  PutBlock(out, block);
  out.append(data);
  return out;
}

std::string EncodeFileBitMapRequest(PacketHeader header, std::uint32_t file_id) {
  header.type = kFileBitMapRequest;
  std::string out = Start(header, kFileBitMapRequestBytes);
  Put32(out, file_id);
  return out;
}

std::string EncodeFileBitMapReport(PacketHeader header, std::uint32_t file_id, std::uint32_t first_byte,
                                   std::string_view bitmap) {
  header.type = kFileBitMapReport;
  std::string out = Start(header, kFileBitMapReportHead + bitmap.size());
  Put32(out, file_id);
  Put32(out, first_byte);
  Put32(out, static_cast<std::uint32_t>(bitmap.size()));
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
  Put32(out, version);
  return out;
}

}  // namespace zelt::peer_msg
