// Blocks from peers go into the store off the poller's thread. Taking a
// block copies it into its place and checks its MD5, about as long as
// reading it from the socket took: on the poller's thread the link stood
// still meanwhile. Here a worker does it while the poller reads the next
// block. The block travels in the message it came in (moved, never copied),
// and the message goes back to the poller's buffers with the result.
//
// Small blocks are taken at once on the caller's thread (the hop would cost
// more than it saves), and so is every block while the blocks waiting here
// already hold kMaxIntakeBytes: a peer that floods us is read no faster than
// its blocks are checked.
//
// The worker starts with the first block handed to it and ends in Stop, after
// the blocks already handed over have gone into the store.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "downloader/net/basicnet.h"
#include "downloader/net/block_scheduler.h"
#include "downloader/net/http_block_source.h"
#include "downloader/p2p/download_store.h"

namespace zelt {

// Blocks at least this large are checked by the worker.
inline constexpr std::uint32_t kMinIntakeBlockBytes = 64 * 1024;
// Bytes of blocks handed to the worker and not yet taken.
inline constexpr std::size_t kMaxIntakeBytes = 16 * 1024 * 1024;

class PeerBlockIntake {
 public:
  struct Job {
    SourceId source = 0;  // the link it came over
    // Where it came from: the link's address and, for a link we called,
    // the address we called (both are refused when the block is corrupt).
    basicnet::Address from;
    basicnet::Address called;
    bool held = false;  // the block is held for the link until the result is handled
    HttpBlockRef block;
    std::string message;       // holds the block's bytes
    std::size_t data_at = 0;   // where they start in the message
  };
  struct Result {
    Job job;
    IDownloadStore::PeerWrite write = IDownloadStore::PeerWrite::kUnknownFile;
  };

  // Puts a block's bytes into the store (on the worker).
  using Writer = std::function<IDownloadStore::PeerWrite(const HttpBlockRef& block, const char* data)>;
  explicit PeerBlockIntake(Writer writer) : writer_(std::move(writer)) {}
  ~PeerBlockIntake() { Stop(); }
  PeerBlockIntake(const PeerBlockIntake&) = delete;
  PeerBlockIntake& operator=(const PeerBlockIntake&) = delete;

  // Whether a block of this size goes to the worker now.
  bool Takes(std::uint32_t length) const;
  void Hand(Job&& job);
  // The blocks taken since the last call, in the order they were handed over.
  std::vector<Result> TakeResults();
  // Blocks handed over and not yet taken (for the invariants and tests).
  std::size_t pending_bytes() const;
  // Takes what was handed over, then ends the worker; the results stay.
  void Stop();

 private:
  void Work();

  Writer writer_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<Result> results_;
  std::size_t pending_bytes_ = 0;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace zelt
