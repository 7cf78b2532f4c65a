// A block store for driving the HTTP threads in tests: files cut into
// blocks with their MD5, block states written one character per block
// ("F" Free, "A" Allocated, "V" Verified), received bytes assembled and
// checked like the file system does, and each file's HTTP begin block (its
// "cursor"). Everything under one lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "downloader/net/http_block_source.h"
#include "shared/signing/digest.h"

namespace zelt::test {

// Hashes data in one pass; used both to record each block's expected MD5 when a file is cut and to
// check an assembled block in Write.
inline std::array<unsigned char, 16> Md5Of(const char* data, std::size_t n) {
  kestra::signing::Md5Stream stream;
  stream.Add(data, n);
  return stream.Finish();
}

// Implements IHttpBlockSource over in-memory files, with every method, including the test helpers,
// taking mutex_ so HTTP threads and the test can call it at once.
class MemoryBlockStore : public IHttpBlockSource {
 public:
  // A block's have holds one flag per byte, and missing counts the flags still unset; when missing
  // reaches 0, Write checks the MD5 and either verifies the block or resets it.
  struct Block {
    std::uint32_t start = 0, length = 0;
    std::array<unsigned char, 16> md5{};
    char state = 'F';
    std::vector<char> have;  // per byte
    std::uint32_t missing = 0;
  };
  struct File {
    std::string name;
    std::string expected;  // the content the MD5s were taken from
    std::string data;      // assembled content
    std::vector<Block> blocks;
    std::uint32_t cursor = 0;
  };

  // Adds a file whose blocks are cut from content; returns its id.
  std::uint32_t AddFile(const std::string& name, const std::string& content, std::uint32_t block) {
    std::lock_guard<std::mutex> lock(mutex_);
    File f;
    f.name = name;
    f.expected = content;
    f.data.assign(content.size(), '\0');
    // The last block takes what is left: content of 10 bytes with block 4 gives lengths 4, 4 and
    // 2. Empty content gives a file with no blocks.
    for (std::uint32_t s = 0; s < content.size(); s += block) {
      Block b;
      b.start = s;
      b.length = std::min<std::uint32_t>(block, static_cast<std::uint32_t>(content.size()) - s);
      b.md5 = Md5Of(content.data() + s, b.length);
      b.have.assign(b.length, 0);
      b.missing = b.length;
      f.blocks.push_back(std::move(b));
    }
    // Ids start at 1 and only grow, and files_ is an ordered map, so FileIds lists files in the
    // order they were added.
    std::uint32_t id = next_id_++;
    files_[id] = std::move(f);
    return id;
  }

  // Block states of a file, one character each.
  std::string States(std::uint32_t file_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string s;
    for (const Block& b : files_.at(file_id).blocks) s += b.state;
    return s;
  }
  // Sets states from a string (e.g. to hand blocks to imaginary peers).
  void SetStates(std::uint32_t file_id, const std::string& states) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& blocks = files_.at(file_id).blocks;
    // Characters beyond the block count are ignored, and a shorter string leaves the remaining
    // blocks as they were.
    for (std::size_t i = 0; i < states.size() && i < blocks.size(); ++i) blocks[i].state = states[i];
  }
  void SetCursor(std::uint32_t file_id, std::uint32_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.at(file_id).cursor = index;
  }
  std::string Data(std::uint32_t file_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_.at(file_id).data;
  }
  std::uint32_t md5_failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return md5_failures_;
  }
  void AddSegment(const PrioritySegment& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    segments_.push_back(s);
    // The list is re-sorted on each insert so PrioritySegments always returns it in
    // PrioritySegmentBefore order.
    std::sort(segments_.begin(), segments_.end(), PrioritySegmentBefore);
  }

  // Complete only when every block of every file is 'V'; a store with no files, or only empty
  // files, counts as complete.
  bool IsComplete() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, f] : files_) {
      for (const Block& b : f.blocks) {
        if (b.state != 'V') return false;
      }
    }
    return true;
  }

  std::vector<std::uint32_t> FileIds() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, f] : files_) ids.push_back(id);
    return ids;
  }
  // The HTTP begin block is the file's cursor.
  bool FileShape(std::uint32_t file_id, std::uint32_t& blocks, std::uint32_t& peer_start) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(file_id);
    if (it == files_.end()) return false;
    blocks = static_cast<std::uint32_t>(it->second.blocks.size());
    // The reported peer start is the block just before the cursor, wrapping around: with 5 blocks,
    // cursor 3 gives 2 and cursor 0 gives 4.
    peer_start = blocks == 0 ? 0 : (it->second.cursor + blocks - 1) % blocks;
    return true;
  }
  bool AllocBlock(std::uint32_t file_id, std::uint32_t index, HttpBlockRef& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(file_id);
    if (it == files_.end() || index >= it->second.blocks.size()) return false;
    Block& b = it->second.blocks[index];
    // Only 'F' blocks can be allocated, so a block already taken or verified, or one set to
    // another letter through SetStates, is refused.
    if (b.state != 'F') return false;
    b.state = 'A';
    out = {file_id, index, b.start, b.length};
    return true;
  }
  bool BlockIndexAt(std::uint32_t file_id, std::uint32_t offset, std::uint32_t& index) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(file_id);
    if (it == files_.end()) return false;
    for (std::uint32_t i = 0; i < it->second.blocks.size(); ++i) {
      const Block& b = it->second.blocks[i];
      // Written as a difference so start + length cannot overflow; the first block containing
      // offset wins.
      if (offset >= b.start && offset - b.start < b.length) {
        index = i;
        return true;
      }
    }
    return false;
  }
  bool BlockAt(std::uint32_t file_id, std::uint32_t index, HttpBlockRef& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(file_id);
    if (it == files_.end() || index >= it->second.blocks.size()) return false;
    const Block& b = it->second.blocks[index];
    out = {file_id, index, b.start, b.length};
    return true;
  }
  bool BlockDone(std::uint32_t file_id, std::uint32_t index) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(file_id);
    return it != files_.end() && index < it->second.blocks.size() && it->second.blocks[index].state == 'V';
  }
  // Only an allocated block goes back to free; a verified one stays 'V'. Unknown ids throw through
  // at().
  void FreeIfAllocated(const HttpBlockRef& ref) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Block& b = files_.at(ref.file_id).blocks.at(ref.index);
    if (b.state == 'A') b.state = 'F';
  }
  bool Write(std::uint32_t file_id, const char* data, std::uint32_t offset, std::uint32_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(file_id);
    if (it == files_.end()) return false;
    File& f = it->second;
    for (Block& b : f.blocks) {
      // The overlap of the written range with this block is taken in 64 bits, so offset + length
      // cannot wrap.
      std::uint64_t lo = std::max<std::uint64_t>(offset, b.start);
      std::uint64_t hi = std::min<std::uint64_t>(std::uint64_t{offset} + length, std::uint64_t{b.start} + b.length);
      // Verified blocks are skipped, so a repeated or late write cannot change bytes that already
      // passed the MD5 check.
      if (lo >= hi || b.state == 'V') continue;
      for (std::uint64_t p = lo; p < hi; ++p) {
        f.data[p] = data[p - offset];
        // A byte written twice overwrites the data but is counted only once toward missing.
        if (!b.have[p - b.start]) {
          b.have[p - b.start] = 1;
          --b.missing;
        }
      }
      if (b.missing == 0) {
        // On a mismatch the whole block goes back to 'F' and every byte must arrive again;
        // md5_failures_ counts each such reset.
        if (Md5Of(f.data.data() + b.start, b.length) == b.md5) {
          b.state = 'V';
        } else {
          ++md5_failures_;
          b.state = 'F';
          b.have.assign(b.length, 0);
          b.missing = b.length;
        }
      }
    }
    return true;
  }
  bool FileName(std::uint32_t file_id, std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(file_id);
    if (it == files_.end()) return false;
    name = it->second.name;
    return true;
  }
  std::vector<PrioritySegment> PrioritySegments() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return segments_;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, File> files_;
  std::uint32_t next_id_ = 1;
  std::uint32_t md5_failures_ = 0;
  std::vector<PrioritySegment> segments_;
};

}  // namespace zelt::test
