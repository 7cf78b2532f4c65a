// Small stand-ins for the services that the control server reads from, with
// values the tests set and records of what they were asked to do.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "downloader/services/service_interfaces.h"

namespace zelt::test {

// Phases that succeed at once; Run answers run_result.
template <typename Interface>
class StubService : public Interface {
 public:
  int Init() override { return framework::kPhaseDone; }
  int Start() override { return framework::kPhaseDone; }
  int Run() override { return run_result; }
  int Stop() override { return framework::kPhaseDone; }
  int Release() override { return framework::kPhaseDone; }
  // A plain int, so Run answers kPhaseNotYet until a test assigns another value.
  int run_result = framework::kPhaseNotYet;
};

// Counters, file names, prefixes and recorded priority calls are guarded by mutex. A test that
// changes them while a driver thread reads must hold the same lock, as SetComplete does.
class StubFileSystem : public StubService<IFileSystemService> {
 public:
  // Returns a copy taken under the lock, so a reader never sees counters from two different
  // moments.
  ByteCounters Counters() override {
    std::lock_guard<std::mutex> lock(mutex);
    return counters;
  }
  // An index past the end of files returns false and leaves name untouched.
  bool FileName(std::uint32_t index, std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= files.size()) return false;
    name = files[index];
    return true;
  }
  // Same rule as FileName, using prefixes instead.
  bool WrittenPrefix(std::uint32_t index, std::uint64_t& bytes) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (index >= prefixes.size()) return false;
    bytes = prefixes[index];
    return true;
  }
  // quick_level is atomic, so this needs no lock.
  void SetQuickLevel(std::uint32_t level) override { quick_level = level; }
  bool SetPriority(const std::string& file, std::uint32_t start, std::uint32_t length,
                   std::uint32_t level) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Each call is stored as one space-separated line; for example, SetPriority("a.dat", 0, 4, 2)
    // records "a.dat 0 4 2". The answer is priority_result, which is true unless a test changes
    // it.
    priority_calls.push_back(file + " " + std::to_string(start) + " " + std::to_string(length) +
                             " " + std::to_string(level));
    return priority_result;
  }
  // Always the same text, whatever the counters hold.
  std::string BlockStatusText() override { return "a.dat\nFF\n"; }

  std::mutex mutex;
  ByteCounters counters;
  std::vector<std::uint64_t> prefixes;  // written prefix of each file
  std::vector<std::string> files;
  std::atomic<std::uint32_t> quick_level{0};
  std::vector<std::string> priority_calls;
  bool priority_result = true;
};

class StubNetwork : public StubService<INetworkService> {
 public:
  // Text fetches never start and never yield a result.
  bool StartTextFetch(const std::vector<std::string>&, const std::string&, bool) override { return false; }
  bool TakeTextFetch(TextFetchResult&) override { return false; }
};

class StubP2PClient : public StubService<IP2PClientService> {
 public:
  std::int32_t UserId() override { return user_id; }
  std::int32_t PeerCount() override { return peers; }
  // PeerCount and ConnectNum both answer the same peers value.
  std::int32_t ConnectNum() override { return peers; }
  std::int32_t UploadUserNum() override { return upload_users; }
  std::int32_t DownloadUserNum() override { return download_users; }
  std::uint64_t HttpDownloadBytes() override { return http_bytes; }
  std::uint64_t PeerDownloadBytes() override { return peer_bytes; }
  void SetUploadBandLimit(std::uint32_t bytes) override { upload_limit = bytes; }
  void SetMaxDownloadConnNum(std::int32_t count) override { max_download = count; }
  void SetHttpDownloadThreadNum(std::int32_t count) override { http_threads = count; }

  std::atomic<std::int32_t> user_id{0}, peers{0}, upload_users{0}, download_users{0};
  std::atomic<std::uint64_t> http_bytes{0}, peer_bytes{0};
  std::atomic<std::uint32_t> upload_limit{0};
  // These stay at -1 until the matching setter runs.
  std::atomic<std::int32_t> max_download{-1}, http_threads{-1};
};

class StubStatRecorder : public StubService<IStatRecorderService> {
 public:
  float UploadRate() override { return upload_rate; }
  float DownloadRate() override { return download_rate; }
  std::int64_t StartTime() override { return start_time; }
  double RecentAverageRate(std::uint32_t& samples) override {
    samples = recent_samples;
    return recent_rate;
  }
  // SetEnd and the three report calls after it append to one journal in call order; for example,
  // SetEnd(3, 100) adds "end 3 100".
  void SetEnd(std::int32_t reason, std::int64_t time) override {
    std::lock_guard<std::mutex> lock(mutex);
    journal.push_back("end " + std::to_string(reason) + " " + std::to_string(time));
  }
  void AddReportSection(const std::string& label, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex);
    journal.push_back("section " + label + "=" + value);
  }
  void CollectReportStep(int bit) override {
    std::lock_guard<std::mutex> lock(mutex);
    journal.push_back("step " + std::to_string(bit));
  }
  void SendReport(int timeout_ms) override {
    std::lock_guard<std::mutex> lock(mutex);
    journal.push_back("send " + std::to_string(timeout_ms));
  }
  // Returns a copy taken under the lock, so a test can read it while another thread keeps
  // appending.
  std::vector<std::string> Journal() {
    std::lock_guard<std::mutex> lock(mutex);
    return journal;
  }

  std::atomic<float> upload_rate{0}, download_rate{0};
  std::atomic<std::int64_t> start_time{0};
  std::atomic<double> recent_rate{0};
  std::atomic<std::uint32_t> recent_samples{0};
  std::mutex mutex;
  std::vector<std::string> journal;
};

class StubMonitor : public StubService<IMonitorService> {
 public:
  // Counts calls only; atomic because the counts may be read from another thread.
  void ShowP2P() override { ++p2p_views; }
  void ShowFileBlock() override { ++block_views; }
  std::atomic<int> p2p_views{0}, block_views{0};
};

}  // namespace zelt::test
