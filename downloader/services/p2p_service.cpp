/*
 * Runs the control side of the downloader core as a driver service. Start waits for and binds its
 * dependencies, then launches a message thread that answers power events. PostPowerEvent queues
 * each event with a promise under power_mutex_, and the thread fulfils it. On each driver cycle,
 * Run takes command lines either straight from the channel or from the CommandReader, if
 * StartCommandReader made one, and hands each to HandleCommand. HandleCommand answers stat, get
 * and set through InteractiveValue, and quit or restart end the reading. Stop clears running_ and
 * joins the thread, and Free deletes the object.
 */
#include "downloader/services/p2p_service.h"

#include <algorithm>
#include <cinttypes>

#include "downloader/framework/log.h"
#include "downloader/services/command_words.h"
#include "downloader/services/shell_info.h"
#include "shared/protocol/protocol.h"
#include "platform/clock.h"

namespace zelt {
namespace {

namespace proto = kestra::protocol;

using framework::kPhaseDone;
using framework::kPhaseFailed;
using framework::kPhaseNotYet;
using framework::kStateRunFinished;
using framework::kStateStarted;

constexpr const char* kModule = P2PService::kModule;
// End reasons passed to the statistics recorder with the end time, for quit and for restart.
constexpr std::int32_t kEndReasonQuit = 3;
constexpr std::int32_t kEndReasonRestart = 6;
// Milliseconds handed to SendReport when a diagnostic report goes out on restart.
constexpr int kReportTimeoutMs = 5000;

}  // namespace

int AnswerPowerBroadcast(unsigned event) {
  return event == kPowerQuerySuspend ? kBroadcastQueryDeny : 0;
}

// clock_ supplies the end time recorded in HandleCommand and the elapsed seconds in AverageSpeed.
P2PService::P2PService() : clock_([] { return platform::clock::UnixSeconds(); }) {}

// The reader goes first; clearing running_ then lets WindowThread leave its loop so the join
// returns. If Stop already joined, joinable() is false and nothing waits here.
P2PService::~P2PService() {
  reader_.reset();
  running_ = false;
  if (window_thread_.joinable()) window_thread_.join();
}

int P2PService::Init() {
  ZLOG(log::kInfo, kModule, "P2PService::Init");
  return kPhaseDone;
}

int P2PService::Start() {
  // The file system is not in this wait list; while any listed service is not done, its phase is
  // returned unchanged and nothing is bound.
  if (int r = framework::WaitForAll(*driver_, {kConfigServiceName, kNetworkServiceName,
                                               kStatRecorderServiceName, kP2PClientServiceName});
      r != kPhaseDone) {
    return r;
  }
  ZLOG(log::kInfo, kModule, "P2PService::Start");
  // The peer client waits for the file system, so it is there as well.
  int r = framework::ServiceLookup(registry_, kModule)
              .Require(config_, kConfigServiceName)
              .Require(network_, kNetworkServiceName)
              .Require(client_, kP2PClientServiceName)
              .Require(file_system_, kFileSystemServiceName)
              .Require(stats_, kStatRecorderServiceName)
              .Optional(monitor_, kMonitorServiceName)
              .Result();
  // A missing required service returns here before the thread exists, so Stop and the destructor
  // find nothing to join.
  if (r != kPhaseDone) return r;
  // running_ must be true before the thread starts, or WindowThread would see false and exit at
  // once.
  running_ = true;
  window_thread_ = std::thread([this] { WindowThread(); });
  return kPhaseDone;
}

void P2PService::StartCommandReader(std::function<void()> on_quit) {
  // Without a channel there is nothing to read; with a reader already present the call does
  // nothing, so at most one reader exists.
  if (channel_ == nullptr || reader_) return;
  reader_ = std::make_unique<CommandReader>(*channel_, std::move(on_quit));
}

int P2PService::Run() {
  // Until a channel is set, Run only reports not-yet on every cycle.
  if (channel_ == nullptr) return kPhaseNotYet;
  std::string line;
  // Once a reader exists, lines come only from it; before that they are read from the channel
  // directly on the driver's thread.
  auto next = [this, &line] { return reader_ ? reader_->Take(line) : channel_->ReadLine(line); };
  // The loop ends when no line is available or after kMaxCommandsPerCycle commands, whichever
  // comes first.
  for (int i = 0; i < kMaxCommandsPerCycle && next(); ++i) {
    // Quit and restart return false, and Run then reports done instead of reading further lines.
    if (!HandleCommand(line)) return kPhaseDone;
  }
  return kPhaseNotYet;
}

int P2PService::Stop() {
  ZLOG(log::kInfo, kModule, "P2PService::Stop");
  // The state moves to kToQuit before the join and to kQuit after it, so readers of the
  // configuration see shutdown in two steps.
  config_->SetState(kToQuit);
  ZLOG(log::kNotice, kModule, "正在退出程序");
  running_ = false;
  if (window_thread_.joinable()) window_thread_.join();
  config_->SetState(kQuit);
  ZLOG(log::kNotice, kModule, "程序正常退出");
  return kPhaseDone;
}

int P2PService::Release() {
  ZLOG(log::kInfo, kModule, "P2PService::Release");
  return kPhaseDone;
}

void P2PService::Free() {
  ZLOG(log::kInfo, kModule, "P2PService::Free");
  delete this;
}

std::future<int> P2PService::PostPowerEvent(unsigned event) {
  PowerEvent item{event, {}};
  // The future is taken before the promise is moved into the queue.
  std::future<int> answer = item.answer.get_future();
  // The running_ check and the push happen under the same lock that WindowThread takes for its
  // final drain, so a queued event is answered in the loop or in that drain, and an unqueued one
  // gets 0 here.
  std::lock_guard<std::mutex> lock(power_mutex_);
  if (!running_) {
    item.answer.set_value(0);
  } else {
    power_events_.push_back(std::move(item));
  }
  return answer;
}

void P2PService::WindowThread() {
  while (running_) {
    std::deque<PowerEvent> events;
    {
      std::lock_guard<std::mutex> lock(power_mutex_);
      // Swapping out the whole queue keeps the lock short; promises are fulfilled without holding
      // it, so PostPowerEvent is not blocked meanwhile.
      events.swap(power_events_);
    }
    if (events.empty()) {
      // With nothing queued the thread sleeps kWindowIdleMs, so an answer can lag by about that
      // long.
      platform::clock::SleepMs(kWindowIdleMs);
      continue;
    }
    for (PowerEvent& e : events) e.answer.set_value(AnswerPowerBroadcast(e.event));
  }
  // Events that arrive after the end get the default answer.
  std::lock_guard<std::mutex> lock(power_mutex_);
  for (PowerEvent& e : power_events_) e.answer.set_value(0);
  power_events_.clear();
}

// Both ratios and this_run are percentages in [0, 100] for consistent counters. Example: total
// 1000, complete_at_start 600, received 800 gives this_run (800 - 600) / (1000 - 600) * 100 = 50.
P2PService::Percentages P2PService::ComputePercentages() const {
  Percentages p;
  IFileSystemService::ByteCounters c = file_system_->Counters();
  auto ratio = [](std::uint64_t part, std::uint64_t whole) {
    // Equality is tested before zero, so an empty total with nothing done reads as 100, not 0.
    if (part == whole) return 100.0;
    if (whole == 0) return 0.0;
    return static_cast<double>(part) / static_cast<double>(whole) * 100.0;
  };
  p.complete = ratio(c.complete, c.total);
  p.downloaded = ratio(c.received, c.total);
  if (c.total == c.complete_at_start) {
    p.this_run = 100.0;
  } else {
    // Done in double, so a received count below complete_at_start gives a negative figure rather
    // than a wrapped unsigned one.
    p.this_run = (static_cast<double>(c.received) - static_cast<double>(c.complete_at_start)) /
                 (static_cast<double>(c.total) - static_cast<double>(c.complete_at_start)) * 100.0;
  }
  return p;
}

bool P2PService::HandleCommand(const std::string& line) {
  ZLOG(log::kTrace, kModule, "ShellInfo in=%s", line.c_str());
  // The first word selects the command; handlers read the rest of the words themselves.
  CommandWords words(line);
  const std::string command = words.Word();
  if (command == proto::kCmdQuit) {
    ZLOG(log::kNotice, kModule, "CMD_QUIT");
    // Quit records end reason 3 with the current time and stops the driver; the false return stops
    // Run from reading on.
    stats_->SetEnd(kEndReasonQuit, clock_());
    driver_->Stop();
    ZLOG(log::kNotice, kModule, "m_driver->Stop()");
    return false;
  }
  if (command == proto::kCmdRestart) {
    ZLOG(log::kNotice, kModule, "CMD_RESTART");
    stats_->SetEnd(kEndReasonRestart, clock_());
    // Restart records end reason 6 and sends the diagnostic report only when the report flag is
    // set. Unlike quit, it does not stop the driver here.
    if (config_->Flag(ConfigInt::kReportEnable)) SendDiagnosticReport();
    return false;
  }
  if (command == proto::kCmdStat) {
    Stat();
  } else if (command == proto::kCmdSet) {
    // Every set command first turns off the periodic configuration reload, even if its key turns
    // out to be unknown.
    config_->DisablePeriodicReload();
    SetCommand(words);
  } else if (command == proto::kCmdGet) {
    GetCommand(words);
  } else if (command == proto::kCmdSetQuickLevel) {
    SetQuickLevel(words);
  } else if (command == proto::kCmdSetPriority) {
    SetPriority(words);
  } else if (monitor_ != nullptr) {
    if (command == proto::kCmdShowP2P) monitor_->ShowP2P();
    else if (command == proto::kCmdShowFileBlock) monitor_->ShowFileBlock();
  }
  return true;
}

void P2PService::Stat() {
  Percentages p = ComputePercentages();
  // Counters is read again here, apart from the read inside ComputePercentages, for the incomplete
  // byte count.
  IFileSystemService::ByteCounters c = file_system_->Counters();
  // Eleven values go out in this fixed order.
  InteractiveValue(proto::kKeyUserId, "%d", client_->UserId());
  InteractiveValue(proto::kKeyP2PState, "%d", config_->State());
  InteractiveValue(proto::kKeyPercentage, "%f", p.complete);
  InteractiveValue(proto::kKeyPercentageDownloaded, "%f", p.downloaded);
  InteractiveValue(proto::kKeyCurUpdatePercentage, "%f", p.this_run);
  // When complete exceeds total the reply is 0, not a wrapped difference.
  InteractiveValue(proto::kKeyIncompleteByte, "%" PRIu64, c.total > c.complete ? c.total - c.complete : 0);
  InteractiveValue(proto::kKeyUploadBandWidth, "%f", static_cast<double>(stats_->UploadRate()));
  InteractiveValue(proto::kKeyDownloadBandWidth, "%f", static_cast<double>(stats_->DownloadRate()));
  InteractiveValue(proto::kKeyUploadUserNum, "%d", client_->UploadUserNum());
  InteractiveValue(proto::kKeyDownloadUserNum, "%d", client_->DownloadUserNum());
  InteractiveValue(proto::kKeyConnectNum, "%d", client_->ConnectNum());
}

// Set commands send no reply; an unknown key does nothing.
void P2PService::SetCommand(CommandWords& words) {
  const std::string key = words.Word();
  if (key == proto::kSelUploadLimit) {
    // The value is in units of 1024 bytes per second, clamped to [3, 1048576] and stored
    // multiplied by 1024; for example, 100 becomes 102400. At the top, 1048576 * 1024 = 2^30,
    // which still fits int32.
    std::uint32_t n = std::clamp<std::uint32_t>(words.Unsigned(131072), 3, 1048576);
    config_->Set(ConfigInt::kUploadBandLimitSecond, static_cast<std::int32_t>(n * 1024));
    // The upload limit goes to both the configuration and the peer client.
    client_->SetUploadBandLimit(n * 1024);
  } else if (key == proto::kSelDownloadLimit) {
    std::uint32_t n = std::clamp<std::uint32_t>(words.Unsigned(262144), 10, 1048576);
    // The download limit is only stored in the configuration; the client is not told here.
    config_->Set(ConfigInt::kDownloadBandLimitSecond, static_cast<std::int32_t>(n * 1024));
  } else if (key == proto::kSelMaxUploadConn) {
    // A negative count becomes 0 and is then capped by the room that the download connections
    // leave in the network total. The difference is taken in int64, and a negative room gives 0.
    // Example: total 300 and download 256 leave 44, so a request for 50 stores 44.
    std::int32_t n = std::max(words.Signed(20), 0);
    std::int64_t room = static_cast<std::int64_t>(config_->Get(ConfigInt::kMaxNetworkConnNum)) -
                        config_->Get(ConfigInt::kMaxDownloadConnNum);
    n = static_cast<std::int32_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(n, room)));
    config_->Set(ConfigInt::kMaxUploadConnNum, n);
  } else if (key == proto::kSelMaxDownloadConn) {
    // Same rule with the roles swapped; the result also goes to the peer client.
    std::int32_t n = std::max(words.Signed(256), 0);
    std::int64_t room = static_cast<std::int64_t>(config_->Get(ConfigInt::kMaxNetworkConnNum)) -
                        config_->Get(ConfigInt::kMaxUploadConnNum);
    n = static_cast<std::int32_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(n, room)));
    config_->Set(ConfigInt::kMaxDownloadConnNum, n);
    client_->SetMaxDownloadConnNum(n);
  } else if (key == proto::kSelOutputLevel) {
    std::int32_t n = words.Signed(OutputLevel());
    // A level outside [0, kMaxOutputLevel] is dropped silently.
    if (n >= 0 && n <= kMaxOutputLevel) SetOutputLevel(n);
  } else if (key == proto::kSelHttpThreads) {
    std::int32_t n = words.Signed(config_->Get(ConfigInt::kHttpDownloadThreadNum));
    // Counts outside [0, kMaxHttpThreads] are dropped; a valid one reaches the client before the
    // configuration.
    if (n >= 0 && n <= kMaxHttpThreads) {
      client_->SetHttpDownloadThreadNum(n);
      config_->Set(ConfigInt::kHttpDownloadThreadNum, n);
    }
  }
}

// Searched in order by GetCommand, so the first entry whose selector matches answers. Limits
// stored in bytes per second are divided by 1024 to answer in the unit that set takes.
const P2PService::GetAnswer P2PService::kGetAnswers[] = {
    {proto::kSelUploadLimit,
     [](P2PService& self, CommandWords&) {
       InteractiveValue(proto::kKeyMaxUploadBandWidth, "%u",
                        static_cast<std::uint32_t>(self.config_->Get(ConfigInt::kUploadBandLimitSecond)) / 1024);
     }},
    {proto::kSelDownloadLimit,
     [](P2PService& self, CommandWords&) {
       InteractiveValue(proto::kKeyMaxDownloadBandWidth, "%u",
                        static_cast<std::uint32_t>(self.config_->Get(ConfigInt::kDownloadBandLimitSecond)) / 1024);
     }},
    {proto::kSelMaxUploadConn,
     [](P2PService& self, CommandWords&) {
       InteractiveValue(proto::kKeyMaxUploadNum, "%d", self.config_->Get(ConfigInt::kMaxUploadConnNum));
     }},
    {proto::kSelMaxDownloadConn,
     [](P2PService& self, CommandWords&) {
       InteractiveValue(proto::kKeyMaxDownloadNum, "%d", self.config_->Get(ConfigInt::kMaxDownloadConnNum));
     }},
    {proto::kSelCurrentUpload,
     [](P2PService& self, CommandWords&) {
       InteractiveValue(proto::kKeyUploadBandWidth, "%f", static_cast<double>(self.stats_->UploadRate()));
     }},
    {proto::kSelCurrentDownload,
     [](P2PService& self, CommandWords&) {
       InteractiveValue(proto::kKeyDownloadBandWidth, "%f", static_cast<double>(self.stats_->DownloadRate()));
     }},
    {proto::kSelPercentages,
     [](P2PService& self, CommandWords&) {
       Percentages p = self.ComputePercentages();
       InteractiveValue(proto::kKeyPercentageDownloaded, "%f", p.downloaded);
       InteractiveValue(proto::kKeyPercentage, "%f", p.complete);
       InteractiveValue(proto::kKeyCurUpdatePercentage, "%f", p.this_run);
     }},
    {proto::kSelTotalBytes,
     [](P2PService& self, CommandWords&) {
       InteractiveValue(proto::kKeyTotalByte, "%" PRIu64, self.file_system_->Counters().total);
     }},
    {proto::kSelIncompleteBytes,
     [](P2PService& self, CommandWords&) {
       auto c = self.file_system_->Counters();
       InteractiveValue(proto::kKeyIncompleteByte, "%" PRIu64, c.total > c.complete ? c.total - c.complete : 0);
     }},
    {proto::kSelState,
     [](P2PService& self, CommandWords&) { InteractiveValue(proto::kKeyP2PState, "%d", self.config_->State()); }},
    {proto::kSelUploadUsers,
     [](P2PService& self, CommandWords&) {
       InteractiveValue(proto::kKeyUploadUserNum, "%d", self.client_->UploadUserNum());
     }},
    {proto::kSelDownloadUsers,
     [](P2PService& self, CommandWords&) {
       InteractiveValue(proto::kKeyDownloadUserNum, "%d", self.client_->DownloadUserNum());
     }},
    {proto::kSelConnections,
     [](P2PService& self, CommandWords&) {
       InteractiveValue(proto::kKeyConnectNum, "%d", self.client_->ConnectNum());
     }},
    {proto::kSelUserId,
     [](P2PService& self, CommandWords&) { InteractiveValue(proto::kKeyUserId, "%d", self.client_->UserId()); }},
    {proto::kSelConfigDump, [](P2PService& self, CommandWords&) { self.ConfigDump(); }},
    {proto::kSelOutputLevel,
     [](P2PService&, CommandWords&) { InteractiveValue(proto::kKeyP2PLogLevel, "%d", OutputLevel()); }},
    {proto::kSelFileName,
     [](P2PService& self, CommandWords& words) {
       // The index is the next word; for an index without a name, the reply carries kNoFileName.
       std::uint32_t index = words.Unsigned(0);
       std::string name;
       if (!self.file_system_->FileName(index, name)) name = proto::kNoFileName;
       InteractiveValue(proto::kKeyFileName, "%s", name.c_str());
     }},
    {proto::kSelWrittenPrefix,
     [](P2PService& self, CommandWords& words) {
       std::uint64_t bytes = 0;  // no such file: nothing is on disk
       self.file_system_->WrittenPrefix(words.Unsigned(0), bytes);
       InteractiveValue(proto::kKeyWrittenPrefix, "%" PRIu64, bytes);
     }},
    {proto::kSelVersion,
     [](P2PService& self, CommandWords&) { InteractiveValue(proto::kKeyVersion, "%d", self.config_->version()); }},
    {proto::kSelAverageSpeed, [](P2PService& self, CommandWords&) { self.AverageSpeed(); }},
    {proto::kSelDownloadBytes,
     [](P2PService& self, CommandWords&) {
       // The current total is HTTP bytes plus peer bytes; the next entry gives the peer part
       // alone.
       std::uint64_t bytes = self.client_->HttpDownloadBytes() + self.client_->PeerDownloadBytes();
       InteractiveValue(proto::kKeyCurrentDownloadBytes, "%" PRIu64, bytes);
     }},
    {proto::kSelP2pDownloadBytes,
     [](P2PService& self, CommandWords&) {
       InteractiveValue(proto::kKeyCurrentP2pDownloadBytes, "%" PRIu64, self.client_->PeerDownloadBytes());
     }},
};

void P2PService::GetCommand(CommandWords& words) {
  const std::string key = words.Word();
  // An unknown selector matches nothing and gets no reply; the matching entry receives the
  // remaining words for any arguments.
  for (const GetAnswer& entry : kGetAnswers) {
    if (key == entry.selector) {
      entry.answer(*this, words);
      return;
    }
  }
}

void P2PService::ConfigDump() {
  ConfigService::InfoFilePaths paths = config_->info_file_paths();
  InteractiveValue(proto::kKeyTcpListenPort, "%d", config_->tcp_listen_port());
  InteractiveValue(proto::kKeyUdpPort, "%d", config_->udp_port());
  InteractiveValue(proto::kKeyMainServerIp, "%s", config_->main_server_ip().c_str());
  InteractiveValue(proto::kKeyMainServerPort, "%d", config_->main_server_port());
  InteractiveValue(proto::kKeyCurrentDir, "%s", config_->current_dir().c_str());
  InteractiveValue(proto::kKeySeedFilePath, "%s", paths.seed.c_str());
  InteractiveValue(proto::kKeySeedFilePathPast, "%s", paths.seed_past.c_str());
  InteractiveValue(proto::kKeyDownloadInfoDataFilePath, "%s", paths.download_info.c_str());
  InteractiveValue(proto::kKeyUploadThreadNum, "%d", config_->Get(ConfigInt::kUploadThreadNum));
  InteractiveValue(proto::kKeyMaxWaitTask, "%d", config_->Get(ConfigInt::kMaxWaitTask));
  InteractiveValue(proto::kKeyHttpDownloadThreadNum, "%d", config_->Get(ConfigInt::kHttpDownloadThreadNum));
}

void P2PService::AverageSpeed() {
  // Bytes per second since the start, and over the recent samples.
  std::uint64_t average = 0;
  std::uint64_t recent = 0;
  std::uint32_t samples = 0;
  auto c = file_system_->Counters();
  std::int64_t seconds = clock_() - stats_->StartTime();
  // Only bytes received beyond what was complete at start count, with integer division. Example:
  // 3000000 received, 1000000 at start, over 100 s gives 20000. When no time has passed or nothing
  // is new, the average stays 0, which avoids dividing by zero.
  if (seconds > 0 && c.received > c.complete_at_start) {
    average = (c.received - c.complete_at_start) / static_cast<std::uint64_t>(seconds);
  }
  double rate = stats_->RecentAverageRate(samples);
  // The recent rate is scaled by 1024 and truncated; a rate of zero or below leaves 0.
  if (rate > 0) recent = static_cast<std::uint64_t>(rate * 1024.0);
  // The reply reads, for example, "20000(A),51200(L8)", with the sample count after L.
  InteractiveValue(proto::kKeyAverageSpeed, "%" PRIu64 "(A),%" PRIu64 "(L%u)", average, recent, samples);
}

void P2PService::SetQuickLevel(CommandWords& words) {
  std::uint32_t level = words.Unsigned(0);
  ZLOG(log::kInfo, kModule, "SetQuickLevel: %d", static_cast<int>(level));
  // Only once the file system service has finished running is the level applied; otherwise the
  // reply is failure.
  if (driver_->GetState(kFileSystemServiceName) == kStateRunFinished) {
    file_system_->SetQuickLevel(level);
    // The level is applied even when it is 0, but the reply is success only for a nonzero level.
    Interactive("%s", level != 0 ? proto::kReplySucceeded : proto::kReplyFailed);
  } else {
    ZLOG(log::kError, kModule, "downloader does not start.");
    Interactive("%s", proto::kReplyFailed);
  }
}

void P2PService::SetPriority(CommandWords& words) {
  // The words come in order: file, start, length, level, each number using 0 as its argument to
  // Unsigned.
  std::string file = words.Word();
  std::uint32_t start = words.Unsigned(0);
  std::uint32_t length = words.Unsigned(0);
  std::uint32_t level = words.Unsigned(0);
  ZLOG(log::kInfo, kModule, "SetPriority: %s %u %u %u", file.c_str(), start, length, level);
  if (driver_->GetState(kFileSystemServiceName) == kStateRunFinished) {
    // The reply reports the file system's own result for the range.
    Interactive("%s", file_system_->SetPriority(file, start, length, level) ? proto::kReplySucceeded
                                                                          : proto::kReplyFailed);
  } else {
    ZLOG(log::kError, kModule, "downloader does not start.");
    Interactive("%s", proto::kReplyFailed);
  }
}

void P2PService::SendDiagnosticReport() {
  std::int32_t mask = config_->Get(ConfigInt::kReportMask);
  // A mask of -1 selects all four sections, bits 1, 2, 4 and 8. For example, a mask of 5 adds the
  // block status and step 2 only.
  if (mask == -1) mask = 15;
  if (mask & 1) {
    stats_->AddReportSection("文件块状态", file_system_->BlockStatusText());
  }
  if (mask & 2) {
    std::string history;
    // State names are joined with a space after each, including the last.
    for (std::int32_t state : config_->StateHistory()) {
      history += DownloadStateName(state);
      history += ' ';
    }
    stats_->AddReportSection("状态切换过程", history);
  }
  if (mask & 4) stats_->CollectReportStep(2);
  if (mask & 8) stats_->CollectReportStep(3);
  // The report is sent whatever the mask, even with no section added.
  stats_->SendReport(kReportTimeoutMs);
}

}  // namespace zelt
