// One simulated player's blocks as its BlockScheduler sees them: one file
// of the task's size, no priority segments, no bytes kept. Its HTTP begin
// block is the player's own (a fresh core draws it at random). A block is Free,
// Allocated (someone fetches it) or Done; the simulation marks it Done when
// its last byte arrives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "downloader/net/http_block_source.h"

namespace kestra::patchday {

class SimStore final : public zelt::IHttpBlockSource {
 public:
  SimStore(std::uint32_t blocks, std::uint64_t task_bytes, std::uint32_t block_bytes, std::uint32_t http_begin = 0);

  bool IsComplete() override { return done_ == state_.size(); }
  std::vector<std::uint32_t> FileIds() override { return {0}; }
  bool FileShape(std::uint32_t file_id, std::uint32_t& blocks, std::uint32_t& peer_start) override;
  bool AllocBlock(std::uint32_t file_id, std::uint32_t index, zelt::HttpBlockRef& out) override;
  bool BlockIndexAt(std::uint32_t file_id, std::uint32_t offset, std::uint32_t& index) override;
  bool BlockAt(std::uint32_t file_id, std::uint32_t index, zelt::HttpBlockRef& out) override;
  bool BlockDone(std::uint32_t file_id, std::uint32_t index) override {
    return file_id == 0 && index < state_.size() && state_[index] == kDone;
  }
  bool BlockDone(std::uint32_t file_id, std::uint32_t index) const {
    return file_id == 0 && index < state_.size() && state_[index] == kDone;
  }
  void FreeIfAllocated(const zelt::HttpBlockRef& block) override;
  bool Write(std::uint32_t file_id, const char*, std::uint32_t, std::uint32_t) override { return file_id == 0; }
  bool FileName(std::uint32_t file_id, std::string& name) override;
  std::vector<zelt::PrioritySegment> PrioritySegments() override { return {}; }

  // The block's last byte arrived: false when it was Done already.
  bool MarkDone(std::uint32_t index);
  bool Allocated(std::uint32_t index) const { return index < state_.size() && state_[index] == kAllocated; }
  std::uint32_t done() const { return done_; }
  // Blocks nobody holds and nobody has completed; and how often a held
  // block went back to Free (a pick that found nothing may find it now).
  std::uint32_t free_count() const { return free_; }
  std::uint64_t freed() const { return freed_; }

 private:
  enum State : std::uint8_t { kFree, kAllocated, kDone };
  zelt::HttpBlockRef Ref(std::uint32_t index) const;

  std::uint32_t http_begin_;
  std::uint64_t task_bytes_;
  std::uint32_t block_bytes_;
  std::vector<std::uint8_t> state_;
  std::uint32_t done_ = 0;
  std::uint32_t free_ = 0;
  std::uint64_t freed_ = 0;
};

}  // namespace kestra::patchday
