/*
 * A single worker thread writes peer blocks off the caller's thread. Takes admits blocks of at
 * least kMinIntakeBlockBytes while queued bytes stay within kMaxIntakeBytes. Hand queues a job and
 * starts the worker on first use. The worker runs writer_ and posts results, which TakeResults
 * collects in one swap. Stop lets the worker empty the queue before joining.
 */
#include "downloader/p2p/peer_block_intake.h"

namespace zelt {

bool PeerBlockIntake::Takes(std::uint32_t length) const {
  if (length < kMinIntakeBlockBytes) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return !stopping_ && pending_bytes_ + length <= kMaxIntakeBytes;
}

void PeerBlockIntake::Hand(Job&& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_bytes_ += job.block.length;
  jobs_.push_back(std::move(job));
  if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
  wake_.notify_one();
}

std::vector<PeerBlockIntake::Result> PeerBlockIntake::TakeResults() {
  std::vector<Result> out;
  std::lock_guard<std::mutex> lock(mutex_);
  out.swap(results_);
  return out;
}

std::size_t PeerBlockIntake::pending_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_bytes_;
}

void PeerBlockIntake::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void PeerBlockIntake::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and everything handed over is taken
    Result r;
    r.job = std::move(jobs_.front());
    jobs_.pop_front();
    // The lock is dropped during the write, so Takes, Hand and TakeResults are never held up
    // behind disk work.
    lock.unlock();
    const HttpBlockRef& b = r.job.block;
    r.write = writer_(b, r.job.message.data() + r.job.data_at);
    lock.lock();
    pending_bytes_ -= b.length;
    results_.push_back(std::move(r));
  }
}

}  // namespace zelt
