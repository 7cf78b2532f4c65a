// The back-ends that keep a target file on disk, chosen by the Fsys setting:
//   0 RawFileIO: synchronous writes on the caller's thread under a lock;
//   1 File64Interface over FileRaw64: writes queued to the write thread;
//   2 File64Interface over FileMap64: as 1, through memory-mapped views.
// Every write ends in the completion callback with a system error code (0 ok).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/block_file.h"

namespace zelt {

// (tag given to Write, system error code or 0)
using WriteCompletion = std::function<void(std::uint64_t tag, int error)>;
// Status line sink for the zero fill of RawFileIO ("CreateFile").
using StatusSink = std::function<void(const std::string& key, const std::string& value)>;

class IFile {
 public:
  virtual ~IFile() = default;
  // Opens for writing, creating the file when it is missing.
  virtual bool Open(const std::string& path) = 0;
  virtual bool IsOpen() const = 0;
  virtual std::optional<std::uint64_t> GetSize() = 0;
  virtual bool SetSize(std::uint64_t size) = 0;
  // The data must stay valid until the completion callback has run.
  virtual void Write(const char* data, std::uint32_t length, std::uint64_t offset, std::uint64_t tag) = 0;
  // Synchronous; waits for nothing queued.
  virtual bool Read(char* buffer, std::uint32_t length, std::uint64_t offset) = 0;
  // Writes back what is written (after what is queued, for the queued back-ends).
  virtual bool Flush() = 0;
  virtual void SetOption(int option, bool on) = 0;
  virtual void SetCompletionCallback(WriteCompletion callback) = 0;
  // Closes and opens the same file for reading only (all blocks written).
  virtual bool ReopenReadOnly() = 0;
  virtual void Close() = 0;
  // System error code of the last failed call.
  virtual int LastError() const = 0;
};

// The background writers of the queued back-ends. Writes are taken in the
// order they were queued and run on a few threads beside each other (one
// thread alone falls behind the network when it gets one share of a busy
// machine's cores); a barrier job (a flush) runs alone, after every job
// queued before it has run. pendingBytes is what is queued and not yet
// written.
//
// When the queue is long, a writer takes a run of jobs at a time (its share
// of what waits, up to kBatchBytes), and a thread is woken only when it is
// idle and has something to take: with small blocks the per-job handshakes,
// not the disk, were what bounded the writers.
class WriteFileThread {
 public:
  static constexpr unsigned kDefaultWriters = 2;
  // The most bytes one writer takes from the queue at once; a single larger
  // job is taken alone.
  static constexpr std::uint64_t kBatchBytes = 1048576;

  explicit WriteFileThread(unsigned writers = kDefaultWriters);
  ~WriteFileThread();
  WriteFileThread(const WriteFileThread&) = delete;
  WriteFileThread& operator=(const WriteFileThread&) = delete;

  // bytes: the write's length (counted as pending until the job has run).
  void Queue(std::uint64_t bytes, std::function<void()> job);
  // A job that runs alone once everything queued before it has run.
  void QueueBarrier(std::function<void()> job);
  // Runs what is queued, then ends the threads; later jobs run on the caller.
  void Stop();
  std::uint64_t pending_bytes() const { return pending_.load(); }
  // Waits at most max_ms for pendingBytes to fall below limit; true when it is below.
  bool WaitBelow(std::uint64_t limit, std::uint32_t max_ms);

 private:
  struct Job {
    std::uint64_t bytes = 0;
    bool barrier = false;
    std::function<void()> run;
  };
  void Add(Job job);
  void Loop();
  // Under the lock: whether a writer may take the front job now.
  bool CanTake() const;
  // Under the lock, when CanTake: the barrier alone, or a run of writes.
  void TakeBatch(std::vector<Job>& batch);
  // After a job has run: its bytes leave pendingBytes.
  void JobDone(std::uint64_t bytes);

  const unsigned writers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;  // pendingBytes fell
  std::deque<Job> jobs_;
  unsigned running_ = 0;  // writers running a batch
  unsigned idle_ = 0;     // writers waiting on wake_
  bool barrier_running_ = false;
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<unsigned> drain_waiters_{0};  // callers inside WaitBelow
  bool stopping_ = false;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// Fields and plumbing shared by the back-ends.
class FilePub : public IFile {
 public:
  bool IsOpen() const override { return file_.IsOpen(); }
  std::optional<std::uint64_t> GetSize() override;
  void SetOption(int option, bool on) override;
  void SetCompletionCallback(WriteCompletion callback) override { completion_ = std::move(callback); }
  void Close() override;
  int LastError() const override { return error_.load(); }

 protected:
  bool OpenAs(const std::string& path, bool writable);
  void Complete(std::uint64_t tag, int error);
  int Fail(int code) {
    error_.store(code);
    return code;
  }

  std::string path_;
  // Shared by I/O calls (positional, so they may run together), exclusive
  // while the descriptor is replaced or closed.
  std::shared_mutex handle_mutex_;
  platform::BlockFile file_;
  WriteCompletion completion_;
  std::atomic<int> error_{0};
  std::uint32_t options_ = 0;
};

class RawFileIO : public FilePub {
 public:
  explicit RawFileIO(StatusSink status = {}) : status_(std::move(status)) {}
  bool Open(const std::string& path) override;
  // Growing appends zeros in 1 MiB chunks, reporting "CreateFile" after each.
  bool SetSize(std::uint64_t size) override;
  void Write(const char* data, std::uint32_t length, std::uint64_t offset, std::uint64_t tag) override;
  bool Read(char* buffer, std::uint32_t length, std::uint64_t offset) override;
  bool Flush() override;
  bool ReopenReadOnly() override;

 private:
  StatusSink status_;
};

// The storage engine under File64Interface: synchronous positional I/O.
class FileEngine {
 public:
  virtual ~FileEngine() = default;
  // 0 or the system error code.
  virtual int WriteAt(platform::BlockFile& file, const char* data, std::uint32_t length,
                      std::uint64_t offset) = 0;
  virtual int ReadAt(platform::BlockFile& file, char* buffer, std::uint32_t length,
                     std::uint64_t offset) = 0;
  virtual int Flush(platform::BlockFile& file) = 0;
};

class FileRaw64 : public FileEngine {
 public:
  int WriteAt(platform::BlockFile& file, const char* data, std::uint32_t length, std::uint64_t offset) override;
  int ReadAt(platform::BlockFile& file, char* buffer, std::uint32_t length, std::uint64_t offset) override;
  int Flush(platform::BlockFile& file) override;
};

class FileMap64 : public FileEngine {
 public:
  int WriteAt(platform::BlockFile& file, const char* data, std::uint32_t length, std::uint64_t offset) override;
  int ReadAt(platform::BlockFile& file, char* buffer, std::uint32_t length, std::uint64_t offset) override;
  int Flush(platform::BlockFile& file) override;
};

class File64Interface : public FilePub {
 public:
  // The engine buffer: what one file may have queued before its writes are
  // still accepted but no longer counted as cheap (kept for the statistics).
  static constexpr std::uint64_t kEngineBufferLimit = 8388608;

  File64Interface(std::unique_ptr<FileEngine> engine, WriteFileThread& thread)
      : engine_(std::move(engine)), thread_(thread) {}
  ~File64Interface() override;
  bool Open(const std::string& path) override;
  bool SetSize(std::uint64_t size) override;
  void Write(const char* data, std::uint32_t length, std::uint64_t offset, std::uint64_t tag) override;
  bool Read(char* buffer, std::uint32_t length, std::uint64_t offset) override;
  bool Flush() override;
  bool ReopenReadOnly() override;
  void Close() override;

 private:
  // Waits until every job this file queued has run.
  void Drain();

  std::unique_ptr<FileEngine> engine_;
  WriteFileThread& thread_;
  std::mutex queued_mutex_;
  std::condition_variable queued_cv_;
  std::uint64_t queued_ = 0;
};

// The back-end for an Fsys value (0, 1, 2; anything else counts as 1).
std::unique_ptr<IFile> MakeFileBackend(int fsys, WriteFileThread& thread, StatusSink status);

}  // namespace zelt
