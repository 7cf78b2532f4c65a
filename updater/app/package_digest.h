// SHA-256 of a package computed while it downloads, so that the check
// against the signed manifest is left with only the bytes that arrived last.
//
// The downloader core reports how many bytes from the file's start matched
// their MD5 and are on disk ("WrittenPrefixByte"); the core never writes
// those bytes again. A background thread hashes the file up to that point in
// bounded reads. The result is no verdict: the check (release_trust.h) reads
// the rest of the file itself, on the same file, and a result that does not
// match is hashed again from the start, so a wrong report can only cost time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/fs.h"
#include "shared/signing/crypto.h"

namespace kestra::app {

// Largest read of the hashing thread.
inline constexpr std::size_t kPrefixReadBytes = 1u << 20;

// The first bytes of one file, hashed.
struct PartialDigest {
  platform::fs::FileIdentity identity;  // the file they were read from
  std::uint64_t size = 0;               // its size then
  std::uint64_t hashed = 0;             // bytes from its start in stream
  signing::Sha256Stream stream;
};

// The digest of the file at path with partial's bytes already hashed: the
// rest is read from partial.hashed on. nullopt when the file is no longer
// the one partial was read from (another file, another size), cannot be
// read, or is larger than max_bytes.
std::optional<signing::FileDigest> FinishSha256OfFile(const std::string& path, const PartialDigest& partial,
                                                      std::uint64_t max_bytes);

// Hashes a file as far as it is known to be final, on a thread of its own.
class WrittenPrefixHasher {
 public:
  explicit WrittenPrefixHasher(std::string path);
  // Stops the thread after its current read, without catching up.
  ~WrittenPrefixHasher();
  WrittenPrefixHasher(const WrittenPrefixHasher&) = delete;
  WrittenPrefixHasher& operator=(const WrittenPrefixHasher&) = delete;

  // The bytes [0, prefix) of the file are final. A prefix smaller than one
  // offered before means that the file was begun again: the hash restarts.
  void Offer(std::uint64_t prefix);
  // Waits until the thread has hashed as far as it can towards the last
  // prefix offered (tests change the file at known points with it).
  void Drain();
  // Lets the thread hash up to the last prefix offered (as far as the file
  // reaches) and stops it; what it hashed, or null when nothing was.
  std::shared_ptr<const PartialDigest> Finish();

 private:
  void Run();
  // Hashes towards target; false when stopped.
  void HashTowards(std::uint64_t target);
  // Opens the file and starts the hash from its first byte.
  void Restart();
  // False when the file at the path is not the open one or changed size.
  bool SameFile();

  const std::string path_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t offered_ = 0;  // latest prefix offered
  bool restart_ = false;       // an offer went backwards
  bool finish_ = false;        // catch up, then end
  std::uint64_t done_ = 0;     // the offer the thread last went as far as it could with
  bool busy_ = false;          // the thread works on an offer
  bool stop_ = false;          // end now

  // The thread's own, read by Finish after the join.
  platform::fs::File file_;
  std::optional<platform::fs::FileIdentity> identity_;
  std::uint64_t size_ = 0;
  std::uint64_t hashed_ = 0;
  std::unique_ptr<signing::Sha256Stream> stream_;
  std::string buffer_;

  std::thread thread_;  // last: started once everything above exists
};

}  // namespace kestra::app
