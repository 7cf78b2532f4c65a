// What the range downloads need of the block storage: allocation of runs of
// blocks, their return, the data sink and the priority segments. The file
// system service provides it (through a small adapter of the P2P client);
// keeping the HTTP threads on this narrow view lets them be driven against
// any block store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelt {

// One block handed to an HTTP request.
struct HttpBlockRef {
  std::uint32_t file_id = 0;
  std::uint32_t index = 0;  // position in the file's block list
  std::uint32_t start = 0;  // file offset
  std::uint32_t length = 0;
};

// A byte range of a file that "setpriority" asked to fetch first.
struct PrioritySegment {
  std::uint32_t file_id = 0;
  std::uint32_t start = 0;
  std::uint32_t length = 0;
  std::uint32_t level = 0;
};

// Highest level first, then shortest, then start, then file id.
inline bool PrioritySegmentBefore(const PrioritySegment& a, const PrioritySegment& b) {
  if (a.level != b.level) return a.level > b.level;
  if (a.length != b.length) return a.length < b.length;
  if (a.start != b.start) return a.start < b.start;
  return a.file_id < b.file_id;
}

class IHttpBlockSource {
 public:
  virtual ~IHttpBlockSource() = default;
  // Every byte of every file verified.
  virtual bool IsComplete() = 0;
  // The registered files' ids, ascending.
  virtual std::vector<std::uint32_t> FileIds() = 0;
  // Block count and the peer start block (the block before the HTTP begin
  // block) of a file; false for an unknown file.
  virtual bool FileShape(std::uint32_t file_id, std::uint32_t& blocks, std::uint32_t& peer_start) = 0;
  // The block with the index if it is Free (it becomes Allocated).
  virtual bool AllocBlock(std::uint32_t file_id, std::uint32_t index, HttpBlockRef& out) = 0;
  // Index of the block holding the file offset; false for an unknown file
  // or an offset past its end.
  virtual bool BlockIndexAt(std::uint32_t file_id, std::uint32_t offset, std::uint32_t& index) = 0;
  // The block with the index (any state); false past the file's last block.
  virtual bool BlockAt(std::uint32_t file_id, std::uint32_t index, HttpBlockRef& out) = 0;
  // The block is Verified or Written: its bytes arrived and matched.
  virtual bool BlockDone(std::uint32_t file_id, std::uint32_t index) = 0;
  // A block that is still Allocated goes back to Free.
  virtual void FreeIfAllocated(const HttpBlockRef& block) = 0;
  // Waits at most max_ms until the store takes more data without holding
  // more memory than its budget (blocks waiting for the disk); true when it
  // does. A thread that waits stops reading, so its server stops sending.
  virtual bool WaitWriteRoom(std::uint32_t /*max_ms*/) { return true; }
  // Received bytes at their file offset; false for an unknown file.
  virtual bool Write(std::uint32_t file_id, const char* data, std::uint32_t offset,
                     std::uint32_t length) = 0;
  // The file's name in the seed (relative path on the servers).
  virtual bool FileName(std::uint32_t file_id, std::string& name) = 0;
  // The registered priority segments, in their order.
  virtual std::vector<PrioritySegment> PrioritySegments() = 0;
};

}  // namespace zelt
