// The messages between two peers' cores, written once for the core, the
// tests' scripted peers and the fuzzers: encode and decode, no sockets.
//
// A message is what one frame of a peer link carries (the frame codec has
// already bounded it). It starts with the tracker's 20-byte header (type,
// seq, uid, token, length of the body); every integer is a little-endian
// u32. Decoding never trusts a length: every message must be exactly as long
// as its type says and as its header says, and anything else is an error
// value, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "downloader/p2p/tracker_messages.h"

namespace zelt::peer_msg {

using tracker_msg::PacketHeader;

enum Type : std::uint32_t {
  kCancelRequest = 109,
  kReqFilePart = 600,
  kReqFilePartAck = 601,
  kReqFilePartSend = 603,
  kFileBitMapRequest = 606,
  kFileBitMapReport = 607,
  kFileBlockComplete = 608,
  kProtocalVersion = 609,
};

inline constexpr std::size_t kHeaderBytes = 20;
// The largest message of a peer link (also its frame and queue limit).
inline constexpr std::size_t kMaxPeerMessage = 2097152;
inline constexpr std::uint32_t kProtocolVersion = 2;

inline constexpr std::uint32_t kReplyBusy = 1;
inline constexpr std::uint32_t kReplyFail = 2;

inline constexpr std::size_t kCancelRequestBytes = 20;
inline constexpr std::size_t kReqFilePartBytes = 36;
inline constexpr std::size_t kReqFilePartAckBytes = 40;
inline constexpr std::size_t kReqFilePartSendHead = 36;  // + the block's bytes
inline constexpr std::size_t kFileBitMapRequestBytes = 24;
inline constexpr std::size_t kFileBitMapReportHead = 32;  // + n bitmap bytes
inline constexpr std::size_t kFileBlockCompleteBytes = 36;
inline constexpr std::size_t kProtocalVersionBytes = 24;
// What fits into one message after the heads.
inline constexpr std::size_t kMaxBlockBytes = kMaxPeerMessage - kReqFilePartSendHead;
inline constexpr std::size_t kMaxBitmapBytes = kMaxPeerMessage - kFileBitMapReportHead;

// A block as the messages name it: file id, part id (its position in the
// file's block list), start and length.
struct BlockRef {
  std::uint32_t file_id = 0;
  std::uint32_t part_id = 0;
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  bool operator==(const BlockRef&) const = default;
};

struct CancelRequest {
  PacketHeader header;
};
struct ReqFilePart {
  PacketHeader header;
  BlockRef block;
};
struct ReqFilePartAck {
  PacketHeader header;
  std::uint32_t code = 0;
  BlockRef block;
};
struct ReqFilePartSend {
  PacketHeader header;
  BlockRef block;
  std::string_view data;  // into the decoded message; block.length bytes
};
struct FileBitMapRequest {
  PacketHeader header;
  std::uint32_t file_id = 0;
};
struct FileBitMapReport {
  PacketHeader header;
  std::uint32_t file_id = 0;
  std::uint32_t first_byte = 0;  // index of the bitmap's first byte in the file's bitmap
  std::string_view bitmap;       // into the decoded message
};
struct FileBlockComplete {
  PacketHeader header;
  BlockRef block;
};
struct ProtocalVersion {
  PacketHeader header;
  std::uint32_t version = 0;
};

using Message = std::variant<CancelRequest, ReqFilePart, ReqFilePartAck, ReqFilePartSend, FileBitMapRequest,
                             FileBitMapReport, FileBlockComplete, ProtocalVersion>;

enum class Error {
  kNone = 0,
  kShort,          // below the header or the type's head
  kTooLong,        // over kMaxPeerMessage
  kNegativeUid,
  kUnknownType,
  kHeaderLength,   // the header's length is not the body's
  kWrongLength,    // not the fixed length of the type
  kBitmapLength,   // n does not match the bytes that follow
  kBlockLength,    // the block's bytes are not its declared length
};

const char* ErrorText(Error e);

struct Decoded {
  Error error = Error::kNone;
  Message message;  // meaningful only without an error
  bool ok() const { return error == Error::kNone; }
};

// The message views point into `bytes`, which must outlive them.
Decoded Decode(std::string_view bytes);

// The type of any message of at least a header (0 for a shorter one).
std::uint32_t TypeOf(std::string_view bytes);

std::string EncodeCancelRequest(PacketHeader header);
std::string EncodeReqFilePart(PacketHeader header, const BlockRef& block);
std::string EncodeReqFilePartAck(PacketHeader header, std::uint32_t code, const BlockRef& block);
// The block's length is taken from data (block.length is ignored).
std::string EncodeReqFilePartSend(PacketHeader header, BlockRef block, std::string_view data);
// The first kReqFilePartSendHead bytes of that message for a block of
// block.length bytes: the block's bytes follow it.
std::string EncodeReqFilePartSendHead(PacketHeader header, const BlockRef& block);
std::string EncodeFileBitMapRequest(PacketHeader header, std::uint32_t file_id);
std::string EncodeFileBitMapReport(PacketHeader header, std::uint32_t file_id, std::uint32_t first_byte,
                                   std::string_view bitmap);
std::string EncodeFileBlockComplete(PacketHeader header, const BlockRef& block);
std::string EncodeProtocalVersion(PacketHeader header, std::uint32_t version = kProtocolVersion);

// The header a sender puts first: type, seq, its uid and token.
PacketHeader Header(std::uint32_t type, std::uint32_t seq, std::int32_t uid, std::uint32_t token);

}  // namespace zelt::peer_msg
