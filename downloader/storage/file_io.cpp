#include "downloader/storage/file_io.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zelt {

namespace {

constexpr std::uint64_t kZeroFillChunk = 1048576;

}  // namespace

// ---------------------------------------------------------------------------
WriteFileThread::WriteFileThread(unsigned writers) : writers_(std::max(writers, 1u)) {}

WriteFileThread::~WriteFileThread() { Stop(); }

void WriteFileThread::Queue(std::uint64_t bytes, std::function<void()> job) {
  Add(Job{bytes, false, std::move(job)});
}

void WriteFileThread::QueueBarrier(std::function<void()> job) { Add(Job{0, true, std::move(job)}); }

void WriteFileThread::Add(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_) {
      // Threads start with the first job, so a task with nothing to write
      // never has them.
      if (threads_.size() < writers_ && running_ + jobs_.size() >= threads_.size()) {
        threads_.emplace_back([this] { Loop(); });
      }
      pending_ += job.bytes;
      jobs_.push_back(std::move(job));
      // A busy writer comes back to the queue by itself.
      if (idle_ > 0) wake_.notify_one();
      return;
    }
  }
  job.run();  // after Stop nothing is lost: the caller does the work
}

bool WriteFileThread::WaitBelow(std::uint64_t limit, std::uint32_t max_ms) {
  if (pending_.load() < limit) return true;  // the usual case, without the lock
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted before the check under the lock: a writer that lowers the bytes
  // after the check sees the count and notifies under the same lock.
  ++drain_waiters_;
  const bool below = drained_.wait_for(lock, std::chrono::milliseconds(max_ms),
                                       [this, limit] { return pending_.load() < limit || stopped_; });
  --drain_waiters_;
  return below;
}

void WriteFileThread::JobDone(std::uint64_t bytes) {
  pending_ -= bytes;
  if (drain_waiters_.load() == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  drained_.notify_all();
}

bool WriteFileThread::CanTake() const {
  // The front job is taken unless a barrier runs, or the front is a
  // barrier and other jobs still run.
  if (jobs_.empty() || barrier_running_) return false;
  return !jobs_.front().barrier || running_ == 0;
}

void WriteFileThread::TakeBatch(std::vector<Job>& batch) {
  if (jobs_.front().barrier) {
    batch.push_back(std::move(jobs_.front()));
    jobs_.pop_front();
    barrier_running_ = true;
    return;
  }
  // A run only when every writer can have one: a short queue is spread one
  // job per writer, so that a slow write holds back nothing queued behind
  // it while another writer is free. Never past a barrier.
  const std::size_t share = std::max<std::size_t>(jobs_.size() / writers_, 1);
  std::uint64_t bytes = 0;
  while (!jobs_.empty() && !jobs_.front().barrier && batch.size() < share &&
         (batch.empty() || bytes + jobs_.front().bytes <= kBatchBytes)) {
    bytes += jobs_.front().bytes;
    batch.push_back(std::move(jobs_.front()));
    jobs_.pop_front();
  }
}

void WriteFileThread::Loop() {
  std::vector<Job> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!CanTake()) {
      if (jobs_.empty() && stopping_) return;
      ++idle_;
      wake_.wait(lock);
      --idle_;
    }
    TakeBatch(batch);
    const bool barrier = batch.front().barrier;
    ++running_;
    lock.unlock();
    for (Job& job : batch) {
      job.run();
      JobDone(job.bytes);
    }
    batch.clear();
    lock.lock();
    --running_;
    if (barrier) barrier_running_ = false;
    // Idle writers wait only for a barrier to pass or for the last run
    // before a barrier to end; new jobs wake them as they come.
    const bool unblocked = barrier || (!jobs_.empty() && jobs_.front().barrier && running_ == 0);
    if (unblocked && idle_ > 0) wake_.notify_all();
  }
}

void WriteFileThread::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stopped_ = true;
    wake_.notify_all();
    drained_.notify_all();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

// ---------------------------------------------------------------------------
std::optional<std::uint64_t> FilePub::GetSize() {
  std::shared_lock<std::shared_mutex> lock(handle_mutex_);
  auto size = file_.Size();
  if (!size) Fail(file_.error());
  return size;
}

void FilePub::SetOption(int option, bool on) {
  if (option < 0 || option >= 32) return;
  if (on) options_ |= 1u << option;
  else options_ &= ~(1u << option);
}

void FilePub::Close() {
  std::unique_lock<std::shared_mutex> lock(handle_mutex_);
  file_.Close();
}

bool FilePub::OpenAs(const std::string& path, bool writable) {
  std::unique_lock<std::shared_mutex> lock(handle_mutex_);
  path_ = path;
  if (!file_.Open(path, writable)) {
    Fail(file_.error());
    return false;
  }
  return true;
}

void FilePub::Complete(std::uint64_t tag, int error) {
  if (error != 0) Fail(error);
  if (completion_) completion_(tag, error);
}

// ---------------------------------------------------------------------------
bool RawFileIO::Open(const std::string& path) { return OpenAs(path, true); }

bool RawFileIO::SetSize(std::uint64_t size) {
  std::unique_lock<std::shared_mutex> lock(handle_mutex_);
  auto current = file_.Size();
  if (!current) return Fail(file_.error()), false;
  if (*current >= size) {
    if (*current > size && !file_.SetSize(size)) return Fail(file_.error()), false;
    return true;
  }
  // Grow by writing zeros, so the space is really taken now.
  std::vector<char> zeros(static_cast<std::size_t>(std::min(kZeroFillChunk, size - *current)), 0);
  std::uint64_t at = *current;
  while (at < size) {
    const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), size - at);
    if (!file_.WriteAt(zeros.data(), static_cast<std::size_t>(n), at)) return Fail(file_.error()), false;
    at += n;
    if (status_) {
      char value[64];
      std::snprintf(value, sizeof value, ": %" PRIu64 "/%" PRIu64, at, size);
      status_("CreateFile", path_ + value);
    }
  }
  return true;
}

void RawFileIO::Write(const char* data, std::uint32_t length, std::uint64_t offset, std::uint64_t tag) {
  int error = 0;
  {
    std::shared_lock<std::shared_mutex> lock(handle_mutex_);
    if (!file_.IsOpen() || !file_.writable()) error = 6;  // invalid handle
    else if (!file_.WriteAt(data, length, offset)) error = file_.error();
  }
  Complete(tag, error);
}

bool RawFileIO::Read(char* buffer, std::uint32_t length, std::uint64_t offset) {
  std::shared_lock<std::shared_mutex> lock(handle_mutex_);
  if (!file_.ReadAt(buffer, length, offset)) return Fail(file_.error()), false;
  return true;
}

bool RawFileIO::Flush() {
  std::shared_lock<std::shared_mutex> lock(handle_mutex_);
  if (!file_.Flush()) return Fail(file_.error()), false;
  return true;
}

bool RawFileIO::ReopenReadOnly() { return OpenAs(path_, false); }

// ---------------------------------------------------------------------------
int FileRaw64::WriteAt(platform::BlockFile& file, const char* data, std::uint32_t length,
                       std::uint64_t offset) {
  return file.WriteAt(data, length, offset) ? 0 : file.error();
}

int FileRaw64::ReadAt(platform::BlockFile& file, char* buffer, std::uint32_t length, std::uint64_t offset) {
  return file.ReadAt(buffer, length, offset) ? 0 : file.error();
}

int FileRaw64::Flush(platform::BlockFile& file) { return file.Flush() ? 0 : file.error(); }

int FileMap64::WriteAt(platform::BlockFile& file, const char* data, std::uint32_t length,
                       std::uint64_t offset) {
  if (length == 0) return 0;
  // Space first: a store into a mapped page the disk cannot hold would
  // kill the process instead of failing the write.
  auto size = file.Size();
  if (!size) return file.error();
  if (offset + length > *size) return 38;  // writes stay inside the file
  if (!file.Reserve(offset, length)) return file.error();
  platform::MappedView view;
  if (!view.Map(file, offset, length, true)) return view.error();
  std::memcpy(view.data(), data, length);
  return 0;
}

int FileMap64::ReadAt(platform::BlockFile& file, char* buffer, std::uint32_t length, std::uint64_t offset) {
  if (length == 0) return 0;
  auto size = file.Size();
  if (!size) return file.error();
  if (offset + length > *size) return 38;  // a mapping past the end would fault
  platform::MappedView view;
  if (!view.Map(file, offset, length, false)) return view.error();
  std::memcpy(buffer, view.data(), length);
  return 0;
}

int FileMap64::Flush(platform::BlockFile& file) { return file.Flush() ? 0 : file.error(); }

// ---------------------------------------------------------------------------
File64Interface::~File64Interface() { Drain(); }

bool File64Interface::Open(const std::string& path) { return OpenAs(path, true); }

bool File64Interface::SetSize(std::uint64_t size) {
  Drain();
  std::unique_lock<std::shared_mutex> lock(handle_mutex_);
  if (!file_.SetSize(size)) return Fail(file_.error()), false;
  return true;
}

void File64Interface::Write(const char* data, std::uint32_t length, std::uint64_t offset, std::uint64_t tag) {
  {
    std::lock_guard<std::mutex> lock(queued_mutex_);
    ++queued_;
  }
  thread_.Queue(length, [this, data, length, offset, tag] {
    int error = 0;
    {
      std::shared_lock<std::shared_mutex> lock(handle_mutex_);
      if (!file_.IsOpen() || !file_.writable()) error = 6;
      else error = engine_->WriteAt(file_, data, length, offset);
    }
    Complete(tag, error);
    std::lock_guard<std::mutex> lock(queued_mutex_);
    if (--queued_ == 0) queued_cv_.notify_all();
  });
}

bool File64Interface::Read(char* buffer, std::uint32_t length, std::uint64_t offset) {
  std::shared_lock<std::shared_mutex> lock(handle_mutex_);
  const int error = engine_->ReadAt(file_, buffer, length, offset);
  if (error != 0) return Fail(error), false;
  return true;
}

bool File64Interface::Flush() {
  // In queue order: the flush follows the writes queued before it.
  {
    std::lock_guard<std::mutex> lock(queued_mutex_);
    ++queued_;
  }
  thread_.QueueBarrier([this] {
    {
      std::shared_lock<std::shared_mutex> lock(handle_mutex_);
      if (file_.IsOpen() && file_.writable()) {
        const int error = engine_->Flush(file_);
        if (error != 0) Fail(error);
      }
    }
    std::lock_guard<std::mutex> lock(queued_mutex_);
    if (--queued_ == 0) queued_cv_.notify_all();
  });
  return true;
}

bool File64Interface::ReopenReadOnly() {
  // Called from a completion; only waits for writes other than the running one.
  return OpenAs(path_, false);
}

void File64Interface::Close() {
  Drain();
  FilePub::Close();
}

void File64Interface::Drain() {
  std::unique_lock<std::mutex> lock(queued_mutex_);
  queued_cv_.wait(lock, [this] { return queued_ == 0; });
}

std::unique_ptr<IFile> MakeFileBackend(int fsys, WriteFileThread& thread, StatusSink status) {
  switch (fsys) {
    case 0:
      return std::make_unique<RawFileIO>(std::move(status));
    case 2:
      return std::make_unique<File64Interface>(std::make_unique<FileMap64>(), thread);
    default:
      return std::make_unique<File64Interface>(std::make_unique<FileRaw64>(), thread);
  }
}

}  // namespace zelt
