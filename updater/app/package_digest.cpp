/*
 * Hashes a downloading package's final prefix on a background thread, and later finishes the
 * digest from where that prefix stopped. Offer records the latest prefix under mutex_ and wakes
 * Run. Run takes a snapshot of the offer, hashes outside the lock through HashTowards, then
 * publishes done_ so Drain can return. Finish sets finish_, joins the thread and returns identity,
 * size, byte count and stream state. FinishSha256OfFile reopens the file and refuses it unless
 * identity and size still match. It then seeks past the hashed bytes and hashes the rest from a
 * copy of the saved stream.
 */
#include "updater/app/package_digest.h"

#include <algorithm>

namespace kestra::app {

namespace fs = platform::fs;

std::optional<signing::FileDigest> FinishSha256OfFile(const std::string& path, const PartialDigest& partial,
                                                      std::uint64_t max_bytes) {
  fs::File file;
  if (!file.Open(path, fs::Access::Read, fs::Disposition::OpenExisting)) return std::nullopt;
  const std::optional<fs::FileIdentity> identity = file.Identity();
  const std::optional<std::int64_t> size = file.Size();
  if (!identity || *identity != partial.identity || !size || static_cast<std::uint64_t>(*size) != partial.size ||
      partial.hashed > partial.size || partial.size > max_bytes)
    return std::nullopt;
  // Example: size 100 and hashed 60 seek to byte 60, so the copied stream takes only the remaining
  // 40 bytes.
  if (!file.Seek(static_cast<std::int64_t>(partial.hashed))) return std::nullopt;
  signing::Sha256Stream stream(partial.stream);
  return signing::Sha256OfRest(file, stream, partial.hashed, max_bytes);
}

WrittenPrefixHasher::WrittenPrefixHasher(std::string path)
    : path_(std::move(path)), thread_([this] { Run(); }) {}

WrittenPrefixHasher::~WrittenPrefixHasher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WrittenPrefixHasher::Offer(std::uint64_t prefix) {
  {
    std::lock_guard lock(mutex_);
    // An equal offer changes nothing. A smaller one, such as 500 after 800, sets restart_, so the
    // thread drops its stream and begins again at byte 0.
    if (prefix == offered_) return;
    if (prefix < offered_) restart_ = true;
    offered_ = prefix;
  }
  wake_.notify_all();
}

void WrittenPrefixHasher::Drain() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return stop_ || (!busy_ && !restart_ && done_ == offered_); });
}

std::shared_ptr<const PartialDigest> WrittenPrefixHasher::Finish() {
  {
    std::lock_guard lock(mutex_);
    finish_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  file_.Close();  // the package is installed, moved or deleted next
  if (!identity_ || !stream_ || hashed_ == 0) return nullptr;
  return std::make_shared<const PartialDigest>(PartialDigest{*identity_, size_, hashed_, *stream_});
}

void WrittenPrefixHasher::Run() {
  std::uint64_t seen = 0;
  for (;;) {
    std::uint64_t target = 0;
    bool restart = false;
    bool finishing = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || finish_ || restart_ || offered_ != seen; });
      if (stop_) return;
      target = seen = offered_;
      restart = restart_;
      restart_ = false;
      finishing = finish_;
      busy_ = true;
    }
    if (restart) Restart();
    HashTowards(target);
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      done_ = seen;
      // A finishing pass ends the thread only if no newer offer or restart arrived while it
      // hashed; otherwise the loop takes that offer first.
      if (finishing && (stop_ || (!restart_ && offered_ == seen))) return;
    }
    wake_.notify_all();
  }
}

void WrittenPrefixHasher::HashTowards(std::uint64_t target) {
  // The stream's bytes belong to the file that was opened, so a replaced file or a changed size
  // starts the hash over.
  if (!file_.IsOpen() || !SameFile()) Restart();
  if (!file_.IsOpen() || !stream_) return;
  if (buffer_.empty()) buffer_.assign(kPrefixReadBytes, '\0');
  while (hashed_ < target) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    // Each read is bounded by the buffer and by what remains: a target of 3 MiB from 0 takes three
    // 1 MiB reads.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), target - hashed_));
    const std::int64_t n = file_.Read(buffer_.data(), want);
    if (n <= 0) return;  // shorter than reported: wait for the next report
    stream_->Add(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    hashed_ += static_cast<std::uint64_t>(n);
  }
}

void WrittenPrefixHasher::Restart() {
  file_.Close();
  identity_.reset();
  stream_.reset();
  size_ = 0;
  hashed_ = 0;
  if (!file_.Open(path_, fs::Access::Read, fs::Disposition::OpenExisting)) return;
  identity_ = file_.Identity();
  const std::optional<std::int64_t> size = file_.Size();
  if (!identity_ || !size) {
    file_.Close();
    identity_.reset();
    return;
  }
  size_ = static_cast<std::uint64_t>(*size);
  stream_ = std::make_unique<signing::Sha256Stream>();
}

bool WrittenPrefixHasher::SameFile() {
  return fs::IdentityOf(path_) == identity_ && fs::FileSize(path_) == size_;
}

}  // namespace kestra::app
