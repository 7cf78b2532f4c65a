/*
 * Keeps each block's Free, Allocated or Done state. Every call checks file id 0 and the index
 * range before touching it. free_ counts Free blocks: AllocBlock and MarkDone take a block out of
 * Free, and FreeIfAllocated puts it back and also counts the release in freed_.
 */
#include "bench/patchday/sim/sim_store.h"

#include <algorithm>

namespace kestra::patchday {

SimStore::SimStore(std::uint32_t blocks, std::uint64_t task_bytes, std::uint32_t block_bytes,
                   std::uint32_t http_begin)
    : http_begin_(blocks == 0 ? 0 : http_begin % blocks),
      task_bytes_(task_bytes), block_bytes_(block_bytes), state_(blocks, kFree), free_(blocks) {}

zelt::HttpBlockRef SimStore::Ref(std::uint32_t index) const {
  const std::uint64_t start = std::uint64_t{index} * block_bytes_;
  zelt::HttpBlockRef b;
  b.file_id = 0;
  b.index = index;
  b.start = static_cast<std::uint32_t>(start);
  // The last block may be shorter: a 10 MiB task in 4 MiB blocks gives index 2 a start of 8 MiB
  // and a length of 2 MiB.
  b.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_bytes_, task_bytes_ - start));
  return b;
}

bool SimStore::FileShape(std::uint32_t file_id, std::uint32_t& blocks, std::uint32_t& peer_start) {
  if (file_id != 0) return false;
  blocks = static_cast<std::uint32_t>(state_.size());
  // The peer start block is the one before the HTTP begin block.
  peer_start = blocks == 0 ? 0 : (http_begin_ + blocks - 1) % blocks;
  return true;
}

bool SimStore::AllocBlock(std::uint32_t file_id, std::uint32_t index, zelt::HttpBlockRef& out) {
  if (file_id != 0 || index >= state_.size() || state_[index] != kFree) return false;
  state_[index] = kAllocated;
  --free_;
  out = Ref(index);
  return true;
}

bool SimStore::BlockIndexAt(std::uint32_t file_id, std::uint32_t offset, std::uint32_t& index) {
  if (file_id != 0 || offset >= task_bytes_) return false;
  index = offset / block_bytes_;
  return true;
}

bool SimStore::BlockAt(std::uint32_t file_id, std::uint32_t index, zelt::HttpBlockRef& out) {
  if (file_id != 0 || index >= state_.size()) return false;
  out = Ref(index);
  return true;
}

void SimStore::FreeIfAllocated(const zelt::HttpBlockRef& block) {
  if (block.file_id == 0 && block.index < state_.size() && state_[block.index] == kAllocated) {
    state_[block.index] = kFree;
    ++free_;
    ++freed_;
  }
}

bool SimStore::FileName(std::uint32_t file_id, std::string& name) {
  if (file_id != 0) return false;
  name = "task";
  return true;
}

bool SimStore::MarkDone(std::uint32_t index) {
  if (index >= state_.size() || state_[index] == kDone) return false;
  // An Allocated block already left free_ when it was allocated.
  if (state_[index] == kFree) --free_;
  state_[index] = kDone;
  ++done_;
  return true;
}

}  // namespace kestra::patchday
