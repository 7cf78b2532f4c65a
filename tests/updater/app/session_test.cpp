// The session, installation, completion and the pack flow inside the real
// main dialog on the script frontend, with the outside world swapped: list
// fetches, downloads, package application, backup and client start are
// recorded fakes. What the player saw is read from the transcript.
#include "updater/app/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "shared/signing/release_manifest.h"
#include "tests/updater/app/dialog_harness.h"
#include "updater/app/dialog.h"
#include "updater/app/install.h"
#include "updater/app/packs.h"
#include "updater/config/settings.h"
#include "updater/config/update_context.h"
#include "updater/config/urls.h"

namespace kestra::app {
namespace {

using test::Joined;
using test::ScriptedInstall;

// The #bturl server of kThreePatches and the host of its patch urls. Tasks are built as this host
// + "/burrow/" + package path + ".data", which is why the expected task urls contain a double
// slash.
constexpr char kServer[] = "http://127.0.0.1:8080";
// The list address the session falls back to when update.ini names no UpdateURL. It is the only
// list most tests serve.
constexpr char kDefaultListUrl[] = "http://127.0.0.1:9/tqm/btpatch_list6.txt";

// Shorthand so cases can write versions as text.
std::uint32_t V(const char* text) { return config::ParseVersion(text); }

// How a fake download ends.
enum class DownloadEnd { Complete, Fail, CancelByPlayer };

// Tests make it with NewWorld: the workers of a run hold it too.
struct World : std::enable_shared_from_this<World> {
  // Answers of the list addresses, by url; a url not here is refused.
  std::map<std::string, std::string> lists;
  // Missing keys make read_setting return the caller's default.
  std::map<std::string, std::string> settings;  // [Setting] keys of update.ini
  // With 1.0.4 installed, kThreePatches has two newer patches (1.0.5 and 1.0.6), and 1.0.3 is
  // skipped.
  std::uint32_t installed = V("1.0.4");
  // Returned by wait_for_clients. False makes the session stop with the "user cancelled" box
  // before any fetch.
  bool clients_closed = true;
  // Download ends by task url (Complete when not named); a failed one ends
  // as failed_outcomes names it (no error class when not named).
  std::map<std::string, DownloadEnd> downloads;
  // A failed download returns this outcome when its task is named here. Otherwise it returns a
  // default outcome with no error class.
  std::map<std::string, dlctl::DownloadOutcome> failed_outcomes;
  // The size bound each task's download got.
  std::map<std::string, std::optional<std::uint64_t>> max_bytes;
  std::string failing_package;  // apply fails for this name
  // Returned by read_sub_version. In the tests, 2 leads to a restore attempt while 0 and -1 lead
  // to none.
  int sub_version = 0;
  int restore_failures = 0;     // restores that fail before one succeeds (-1: always)
  int backup_failures = 0;
  // Returned by read_update_version. It is the version written into the resource files.
  std::uint32_t version_after = V("1.0.6");
  // Returned by s.random and fed into the sharing pick.
  unsigned random = 0;
  // Exit code the fake installer returns. Nonzero makes the pack flow report an error.
  int installer_exit = 0;
  // With keys: the installation's release keys, the manifests served at
  // list address + ".sig", the clock and the accepted publication time.
  std::vector<signing::PublicKey> keys;
  // Keyed by list url + ".sig". A url absent here answers "404 Not Found".
  std::map<std::string, std::string> manifests;
  // now_ms and accepted_ms feed the time rules of the signed-list check, and write_accepted_time
  // updates accepted_ms.
  std::int64_t now_ms = 0;
  std::int64_t accepted_ms = 0;

  // What happened.
  std::mutex mutex;
  // Every recorded call in order. Fakes run on the worker threads, so Note and CallsStarting take
  // the mutex.
  std::vector<std::string> calls;
  void Note(std::string what) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(what));
  }
  // rfind(prefix, 0) == 0 is a starts-with test. The matches are copied under the lock so the
  // caller gets a stable snapshot.
  std::vector<std::string> CallsStarting(const std::string& prefix) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session copies context_ at each Run, so tests that change context_ must do so before
    // calling Run.
    context_.install_root = install_.root();
    // A backslash-joined directory. The session appends "/" when it names package targets, which
    // gives the mixed separators in the expected strings.
    context_.download_directory = install_.dir().path() + "\\download";
  }

  // What the workers of a run reach. Each worker holds it too, so that one
  // the dialog abandoned never outlives what it uses.
  struct Rig {
    std::shared_ptr<World> world;
    SessionState state;
    SessionServices session;
    InstallServices install;
    WorkerDone done;
  };

  // Worlds are owned by shared_ptr in worlds_, so references stay valid for the whole test and
  // shared_from_this in Run is allowed.
  World& NewWorld() { return *worlds_.emplace_back(std::make_shared<World>()); }

  // The lambdas capture the World and the state by reference. The Rig that owns the state also
  // holds the World, so both outlive every worker that uses these services.
  SessionServices FakeSession(World& w, SessionState& state) {
    SessionServices s;
    s.context = context_;
    // No real sleeping, so retries and waits cost no time.
    s.sleep = [](std::uint32_t) {};
    s.wait_for_clients = [&w](ui::Dialog&) { return w.clients_closed; };
    s.installed_version = [&w] { return w.installed; };
    s.read_setting = [&w](std::string_view key, std::string_view def) {
      auto it = w.settings.find(std::string(key));
      return it == w.settings.end() ? std::string(def) : it->second;
    };
    // The note records the connect and data timeouts: the session uses 25/86 for update lists and
    // the pack flow uses 15/60.
    s.fetch_list = [&w](std::string_view url, int connect_s, int data_s) {
      w.Note("fetch " + std::string(url) + " " + std::to_string(connect_s) + "/" + std::to_string(data_s));
      auto it = w.lists.find(std::string(url));
      if (it == w.lists.end()) return ListFetchResult{false, "", "refused"};
      return ListFetchResult{true, it->second, ""};
    };
    // present follows whether keys were given, so a World without keys runs the unsigned path and
    // fetches no manifest.
    s.release_key.present = !w.keys.empty();
    s.release_key.keys = w.keys;
    s.fetch_manifest = [&w](std::string_view url, int, int) {
      w.Note("manifest " + std::string(url));
      auto it = w.manifests.find(std::string(url));
      if (it == w.manifests.end()) return ListFetchResult{false, "", "404 Not Found"};
      return ListFetchResult{true, it->second, ""};
    };
    s.now_ms = [&w] { return w.now_ms; };
    s.read_accepted_time = [&w] { return w.accepted_ms; };
    s.write_accepted_time = [&w](std::int64_t ms) {
      w.Note("accepted " + std::to_string(ms));
      w.accepted_ms = ms;
      return true;
    };
    // run_mode_ is captured by value when the services are built, which is why Run sets it before
    // calling FakeSession.
    s.download = [&w, &state, run_mode = run_mode_](ui::Dialog& dialog, const std::string& task,
                                                    const std::string& dir, std::optional<std::uint64_t> max_bytes,
                                                    const std::function<void(std::uint64_t)>&) {
      w.Note("download " + task + " -> " + dir);
      // Records the size bound even for downloads that then fail, so the bounded-size test can
      // check both tasks.
      w.max_bytes[task] = max_bytes;
      auto it = w.downloads.find(task);
      DownloadEnd end = it == w.downloads.end() ? DownloadEnd::Complete : it->second;
      if (end == DownloadEnd::CancelByPlayer) {
        // The player confirms the cancel while this download runs; the flow
        // returns once the close handler has set the cancel flag.
        dialog.Post(kMsgClose, 0, 0);
        // Spins, taking the lock each time, until the cancel flag is set, then returns an outcome
        // with completed unset, as a cancelled download would.
        for (;;) {
          std::lock_guard lock(state.lock());
          if (state.cancel) return dlctl::DownloadOutcome{};
        }
      }
      if (end == DownloadEnd::Fail) {
        auto failed = w.failed_outcomes.find(task);
        return failed == w.failed_outcomes.end() ? dlctl::DownloadOutcome{} : failed->second;
      }
      dlctl::DownloadOutcome completed;
      completed.completed = true;
      // In a pack run the flow waits for the pack-finished message and the expansion result
      // instead of the download count.
      if (run_mode != 0) {
        // The flow's part in a pack run: the expansion result and 2029.
        dialog.Post(kMsgPackFinished, 0, 0);
        state.expansion_result = true;
        return completed;
      }
      // The flow's part: one download less, 2026 after the last.
      std::lock_guard lock(state.lock());
      // The guard keeps the count from going below zero. Only the download that brings it to zero
      // posts the finished message, so the message is posted once per session.
      if (state.remaining_downloads > 0) --state.remaining_downloads;
      if (state.remaining_downloads == 0) dialog.Post(kMsgDownloadFinished, 0, 0);
      return completed;
    };
    s.share = [&w](ui::Dialog&, const std::string& task, const std::string& dir) {
      w.Note("share " + task + " -> " + dir);
    };
    s.show_update_error = [&w](int number, std::string_view text) {
      w.Note("error " + std::to_string(number) + " " + std::string(text));
    };
    s.make_directory = [&w](const std::string& dir) { w.Note("mkdir " + dir); };
    // Base and list url the session uses when the settings give none.
    s.default_task_base = "http://127.0.0.1:9/";
    s.default_list_url = kDefaultListUrl;
    return s;
  }

  InstallServices FakeInstall(const std::shared_ptr<Rig>& rig) {
    World& w = *rig->world;
    WorkerDone& done = rig->done;
    // A shared_ptr here would be stored inside the Rig it points to and keep the Rig alive
    // forever, so the sharing worker locks this weak pointer when it starts.
    std::weak_ptr<Rig> weak = rig;  // the rig holds these services
    InstallServices s;
    s.context = rig->session.context;
    s.read_sub_version = [&w] { return w.sub_version; };
    s.restore_backup = [&w] {
      w.Note("restore");
      // 0 means the restore succeeds. A positive count fails that many times and counts down, and
      // a negative count fails every time.
      if (w.restore_failures == 0) return true;
      if (w.restore_failures > 0) --w.restore_failures;
      return false;
    };
    s.backup_for_micro_patch = [&w](const PatchEntry& micro) {
      w.Note("backup " + config::FormatVersion(micro.version) + " " + std::to_string(micro.micro_number));
      // Same counting scheme as restore_failures.
      if (w.backup_failures == 0) return true;
      if (w.backup_failures > 0) --w.backup_failures;
      return false;
    };
    s.apply_package = [&w](ui::Dialog&, std::string_view name, std::uint32_t version) {
      w.Note("apply " + std::string(name) + " " + config::FormatVersion(version));
      // Only the package named failing_package fails to apply.
      return name != w.failing_package;
    };
    s.read_update_version = [&w] { return w.version_after; };
    s.write_resource_version = [&w](std::uint32_t version, std::string_view file) {
      w.Note("resource " + std::string(file) + " " + config::FormatVersion(version));
      return true;
    };
    s.show_update_error = [&w](int number, std::string_view text) {
      w.Note("error " + std::to_string(number) + " " + std::string(text));
    };
    s.offer_repair = [&w](ui::Dialog&) { w.Note("repair"); };
    s.start_client = [&w] { w.Note("client"); };
    s.random = [&w] { return w.random; };
    // The install steps wait for the sharing worker through the same done signal the session
    // worker uses.
    s.wait_worker_end = [&done](int ms) { return done.WaitFor(ms); };
    s.start_sharing_worker = [weak](CkestraDlg& dialog) {
      std::shared_ptr<Rig> rig = weak.lock();
      // done is reset before the thread starts, so a wait cannot return on the signal left by the
      // earlier session worker.
      rig->done.Reset();
      // The thread holds its own copy of the rig, keeping the state and services alive until
      // RunSharingWorker returns.
      return std::thread([rig, &dialog] {
        RunSharingWorker(dialog, rig->state, rig->session);
        rig->done.Set();
      });
    };
    // A 5 ms countdown period keeps the 60 countdown steps fast. The transcript shows it as
    // period_ms 5 in the timer event.
    s.countdown_period_ms = 5;
    return s;
  }

  // Runs the main dialog with the session (run mode 0) or the pack flow.
  // With mark_after_worker_, a marker status text and a close are posted
  // after the worker returned: the marker reaches the transcript only when
  // the worker left the dialog open.
  std::vector<std::string> Run(World& world, int run_mode = 0, int type_code = 0,
                               const std::string& answers = "") {
    // Must come before FakeSession, whose download fake captures this value.
    run_mode_ = run_mode;
    auto shared_rig = std::make_shared<Rig>();
    Rig& rig = *shared_rig;
    // The Rig takes shared ownership of the World, so a worker still running after the test body
    // cannot reach a destroyed World.
    rig.world = world.shared_from_this();
    World& w = *rig.world;
    SessionState& state = rig.state;
    rig.session = FakeSession(w, state);
    rig.install = FakeInstall(shared_rig);
    const InstallServices& install = rig.install;
    DialogServices services;
    services.install_root = context_.install_root;
    // Notice fetches are always refused, so no test depends on a notice.
    services.fetch_notice = [](const config::SplitUrlResult&, std::string_view) {
      return NoticeFetchResult{false, "", "refused"};
    };
    // Called from the dialog's close handler. The cancelling download fake waits for exactly this
    // flag.
    services.set_cancel_flag = [&state] {
      std::lock_guard lock(state.lock());
      state.cancel = true;
    };
    services.quit_downloader = [&w] { w.Note("quit"); };
    // Run mode 0 runs the update session. Any other mode runs the pack flow with the given type
    // code.
    services.start_worker = [shared_rig, run_mode, type_code](CkestraDlg& dialog, int) {
      std::shared_ptr<Rig> rig = shared_rig;
      rig->done.Reset();
      return std::thread([rig, &dialog, run_mode, type_code] {
        if (run_mode == 0) {
          RunUpdateSession(dialog, rig->state, rig->session);
        } else {
          RunPackFlow(dialog, rig->state, rig->session, type_code, run_mode);
        }
        // Noted before done is set, so the note is always in the calls once the run sees the
        // worker as ended.
        rig->world->Note("worker end");
        // The last use of the dialog is behind: the run may end it now.
        rig->done.Set();
      });
    };
    // These capture Run's locals by reference. They are only called while the dialog runs inside
    // this function, and the referenced objects live in the Rig that shared_rig keeps alive.
    services.install_packages = [&](CkestraDlg& dialog) { InstallPackages(dialog, state, install); };
    services.install_pack = [&](CkestraDlg& dialog) {
      InstallPack(dialog, state, install, [&w](const std::string& path) {
        w.Note("installer " + path);
        return w.installer_exit;
      });
    };
    services.countdown_tick = [&](CkestraDlg& dialog) { CountdownTick(dialog, install); };

    // answers scripts the player's choices in message boxes, one per line, such as "Retry\n".
    std::unique_ptr<ui::Frontend> frontend = install_.Frontend(answers);
    {
      CkestraDlg dialog(run_mode, services, frontend.get());
      // Waits for the worker to end. Without mark_after_worker_, it then gives the dialog up to 30
      // s (3000 × 10 ms) to end by itself before posting the marker and a close. With
      // mark_after_worker_, it posts them at once, so the marker shows only if the worker left the
      // dialog open.
      std::thread closer([&] {
        rig.done.WaitFor(kWorkerBoundMs);
        if (!mark_after_worker_) {
          // A safety bound against a dialog nobody ends, not a timing check:
          // the marker then fails the test.
          for (int i = 0; i < 3000 && !dialog.ended(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (dialog.ended()) return;
        }
        dialog.Post(kMsgStatusText, 0, NewTextParam("MARKER"));
        dialog.Post(kMsgClose, 0, 0);
      });
      // The dialog's end result, which RestoreAndBackupFailures checks.
      result_ = dialog.RunModal();
      // A worker stopped "at once" by the close still uses the dialog until
      // it finished by itself; ending the dialog under it would be worse
      // than a failed run.
      if (!rig.done.WaitFor(kWorkerBoundMs)) {
        std::fprintf(stderr, "session worker still running %d ms after the dialog ended\n", kWorkerBoundMs);
        std::abort();
      }
      // closer uses the dialog, so it is joined inside the block before the dialog is destroyed.
      closer.join();
      if (dialog.worker_thread().joinable()) dialog.worker_thread().join();
      // Copied out here because the state belongs to the Rig, which a test body cannot reach.
      sharing_url_ = state.sharing_url;
      patch_list_ = state.patch_list;
    }
    return install_.Transcript();
  }

  static bool Has(const std::vector<std::string>& lines, const std::string& needle) {
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Values of the progress events of a control, in order.
  static std::vector<int> Bar(const std::vector<std::string>& lines, int control) {
    std::vector<int> values;
    // Matches the JSON prefix of a progress event for one control. std::stoi then reads the digits
    // after it and stops at the closing brace.
    const std::string key = "\"event\":\"progress\",\"control\":" + std::to_string(control) + ",\"value\":";
    for (const auto& l : lines) {
      std::size_t at = l.find(key);
      if (at != std::string::npos) values.push_back(std::stoi(l.substr(at + key.size())));
    }
    return values;
  }
  static std::string Box(const char* caption, const char* text) {
    // Only the prefix of a message box event, so callers can append the expected buttons and icon.
    return std::string("\"event\":\"messagebox\",\"caption\":\"") + caption + "\",\"text\":\"" + text + "\"";
  }

  // One minute for a worker to end before the run aborts the whole test binary.
  static constexpr int kWorkerBoundMs = 60000;
  ScriptedInstall install_;
  UpdateContext context_;  // the installation the session works on
  std::vector<std::shared_ptr<World>> worlds_;
  int result_ = -1;
  int run_mode_ = 0;
  bool mark_after_worker_ = false;
  std::string sharing_url_;
  std::vector<PatchEntry> patch_list_;
};

// Installed at 1.0.4, this list yields two downloads, 1.0.5 then 1.0.6. The install bar then steps
// 50, 100, or 33, 66, 100 when a micro patch makes three.
const std::string kThreePatches = std::string("#bturl ") + kServer +
                                  "\r\n1.0.3 " + kServer + "/tqm/patch1.0.3.tq\r\n1.0.5 " + kServer +
                                  "/tqm/patch1.0.5.tq\r\n1.0.6 " + kServer + "/tqm/patch1.0.6.tq\r\n";

TEST_F(SessionTest, TwoPatchesAndAMicroPatchEndInSuccessAndTheClient) {
  World& w = NewWorld();
  w.lists[kDefaultListUrl] = kThreePatches;
  // Micro number 3 adds patch1.0.6.tq.3 after the newest listed patch, with a backup taken before
  // it is applied.
  context_.micro_argument = 3;
  std::vector<std::string> t = Run(w);
  const std::string dir = install_.dir().path() + "\\download/";
  EXPECT_EQ(w.CallsStarting("download"),
            (std::vector<std::string>{
                "download " + std::string(kServer) + "/burrow//tqm/patch1.0.5.tq.data -> " + dir,
                "download " + std::string(kServer) + "/burrow//tqm/patch1.0.6.tq.data -> " + dir,
                "download " + std::string(kServer) + "/burrow//tqm/patch1.0.6.tq.3.data -> " + dir}));
  EXPECT_EQ(w.CallsStarting("apply"), (std::vector<std::string>{"apply patch1.0.5.tq 1.0.5",
                                                                 "apply patch1.0.6.tq 1.0.6",
                                                                 "apply patch1.0.6.tq.3 1.0.6"}));
  EXPECT_EQ(w.CallsStarting("backup"), std::vector<std::string>{"backup 1.0.6 3"});
  EXPECT_TRUE(w.CallsStarting("restore").empty());
  // Three packages give 33, 66, 100 (100 × k / 3), then 0 when completion resets the bar.
  EXPECT_EQ(Bar(t, kIdInstallBar), (std::vector<int>{33, 66, 100, 0}));
  EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!") + ",\"buttons\":\"OK\",\"icon\":\"info\""));
  EXPECT_EQ(w.CallsStarting("client").size(), 1u);
  // No marker means the session closed the dialog itself before the closer's wait ran out.
  EXPECT_FALSE(Has(t, "MARKER"));
  // What the player read on the way.
  for (const char* text : {"正在检查当前版本号...", "正在获取更新列表...", "开始下载 patch1.0.5.tq",
                           "开始下载 patch1.0.6.tq.3", "下载数据完毕, 正在进行解压...", "正在备份文件..."})
    EXPECT_TRUE(Has(t, std::string("\"text\":\"") + text + "\"")) << text;
  EXPECT_TRUE(Has(t, R"({"event":"text","control":1002,"text":"patch1.0.6.tq.3"})"));
  EXPECT_TRUE(Has(t, R"({"event":"text","control":1006,"text":"安装中"})"));
  EXPECT_TRUE(Has(t, R"({"event":"end","result":1})"));
  // Success and the client come after the last package, never before.
  const auto& calls = w.calls;
  auto pos = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(pos("apply patch1.0.6.tq.3 1.0.6"), pos("client"));
  EXPECT_LT(pos("backup 1.0.6 3"), pos("apply patch1.0.6.tq.3 1.0.6"));
}

TEST_F(SessionTest, ListAddressesAreTriedInTurn) {
  struct Case {
    const char* name;
    std::vector<std::string> answering;  // keys whose address answers
    std::vector<std::string> fetched;    // keys tried
    bool error;
  };
  const std::vector<Case> cases = {
      {"first answers", {"UpdateURL"}, {"UpdateURL"}, false},
      {"second answers", {"UpdateURL2"}, {"UpdateURL", "UpdateURL2"}, false},
      {"fourth answers", {"UpdateURL4"}, {"UpdateURL", "UpdateURL2", "UpdateURL3", "UpdateURL4"}, false},
      {"none answers", {}, {"UpdateURL", "UpdateURL2", "UpdateURL3", "UpdateURL4"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World& w = NewWorld();
    // All four addresses are set, and only those listed in answering are served. The session tries
    // UpdateURL to UpdateURL4 in that order and stops at the first that answers.
    for (const char* key : {"UpdateURL", "UpdateURL2", "UpdateURL3", "UpdateURL4"})
      w.settings[key] = std::string("http://127.0.0.1:1/") + key;
    for (const auto& key : c.answering) w.lists["http://127.0.0.1:1/" + key] = kThreePatches;
    std::vector<std::string> t = Run(w);
    std::vector<std::string> expected;
    for (const auto& key : c.fetched) expected.push_back("fetch http://127.0.0.1:1/" + key + " 25/86");
    EXPECT_EQ(w.CallsStarting("fetch"), expected);
    if (c.error) {
      // Once every address fails, error 11 carries the fetch error text, here the fake's
      // "refused".
      EXPECT_EQ(w.CallsStarting("error"), std::vector<std::string>{"error 11 获取更新列表失败，refused"});
      EXPECT_TRUE(w.CallsStarting("download").empty());
    } else {
      EXPECT_TRUE(w.CallsStarting("error").empty());
      EXPECT_EQ(w.CallsStarting("download").size(), 2u);
      EXPECT_EQ(w.CallsStarting("client").size(), 1u);
    }
    EXPECT_FALSE(Has(t, "MARKER"));
  }
}

TEST_F(SessionTest, RefusedListsCountAsFailedAddresses) {
  World& w = NewWorld();
  w.settings["UpdateURL"] = "http://127.0.0.1:1/big";
  w.settings["UpdateURL2"] = "http://127.0.0.1:1/good";
  // One byte over kMaxPatchListBytes: the list is refused as if the address had not answered, and
  // the second address is used.
  w.lists["http://127.0.0.1:1/big"] = std::string(kMaxPatchListBytes + 1, ' ');
  w.lists["http://127.0.0.1:1/good"] = kThreePatches;
  Run(w);
  EXPECT_EQ(w.CallsStarting("fetch").size(), 2u);
  EXPECT_EQ(w.CallsStarting("apply").size(), 2u);

  World& all_big = NewWorld();
  all_big.lists[kDefaultListUrl] = std::string(kMaxPatchListBytes + 1, '1');
  Run(all_big);
  // When the default address is the only one and its list is too large, the reason appears in
  // error 11.
  EXPECT_EQ(all_big.CallsStarting("error"),
            std::vector<std::string>{"error 11 获取更新列表失败，Patch list too large"});
}

// With a key, a list whose manifest fails is an address that did not
// answer: the next one is tried, and the refusal is what the player reads
// when none is left. The packages are checked against the accepted manifest.
TEST_F(SessionTest, SignedListsFromSeveralAddresses) {
  const signing::PrivateKey studio = *signing::PrivateKey::Generate();
  const signing::PrivateKey stranger = *signing::PrivateKey::Generate();
  constexpr std::int64_t kPublished = 1765612345678;
  // substr(5, 4) of "patch1.0.5.tq" and of "patch1.0.6.tq" is "1.0." in both, so each file entry
  // has size 4 and the digest of "1.0.", the bytes written below.
  auto manifest_for = [&](const std::string& list_url, const signing::PrivateKey& key) {
    signing::ReleaseManifest m;
    m.path = config::SplitUrl(list_url).path;
    m.published_ms = kPublished;
    m.expires_ms = kPublished + 1000;
    m.size = kThreePatches.size();
    m.sha256 = signing::Sha256(kThreePatches);
    for (const char* name : {"patch1.0.5.tq", "patch1.0.6.tq"})
      m.files.push_back({std::string("/tqm/") + name, 4, signing::Sha256(std::string(name).substr(5, 4))});
    return signing::SignedManifest(m, key);
  };
  const std::string hostile = "http://127.0.0.1:1/hostile/btpatch_list6.txt";
  const std::string good = "http://127.0.0.1:1/good/btpatch_list6.txt";
  struct Case {
    const char* name;
    bool good_signed_by_studio;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"second address genuine", true, {}},
      {"none genuine", false, {"error 31 更新列表的签名无效，更新未进行"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the downloads leave: the bytes the manifest names.
    install_.dir().Write("download/patch1.0.5.tq", "1.0.");
    install_.dir().Write("download/patch1.0.6.tq", "1.0.");
    World& w = NewWorld();
    w.keys = {studio.Public()};
    w.now_ms = kPublished + 10;
    w.settings["UpdateURL"] = hostile;
    w.settings["UpdateURL2"] = good;
    w.lists[hostile] = kThreePatches;
    w.lists[good] = kThreePatches;
    // The hostile address serves a valid manifest signed by a key the installation does not trust.
    w.manifests[hostile + ".sig"] = manifest_for(hostile, stranger);
    w.manifests[good + ".sig"] = manifest_for(good, c.good_signed_by_studio ? studio : stranger);
    Run(w);
    // Both manifests are fetched in address order even though the first list answered, because its
    // manifest failed.
    EXPECT_EQ(w.CallsStarting("manifest"), (std::vector<std::string>{"manifest " + hostile + ".sig", "manifest " + good + ".sig"}));
    EXPECT_EQ(w.CallsStarting("error"), c.errors);
    if (c.errors.empty()) {
      // The accepted time is written once, with the winning manifest's publication time.
      EXPECT_EQ(w.CallsStarting("accepted"), std::vector<std::string>{"accepted " + std::to_string(kPublished)});
      EXPECT_EQ(w.CallsStarting("apply").size(), 2u);
    } else {
      // No download starts when no list passes, and no accepted time is written.
      EXPECT_TRUE(w.CallsStarting("download").empty());
      EXPECT_TRUE(w.CallsStarting("accepted").empty());
    }
  }
}

TEST_F(SessionTest, NothingNewer) {
  struct Case {
    int micro;
    bool box;        // "没有补丁需要更新"
    bool installs;   // 2026 and the success
  };
  // Micro -1 finds nothing to do and shows the box. Micro 0 downloads nothing, yet still completes
  // with success and starts the client.
  for (const Case& c : {Case{-1, true, false}, Case{0, false, true}}) {
    SCOPED_TRACE(c.micro);
    World& w = NewWorld();
    w.installed = V("1.0.6");
    w.lists[kDefaultListUrl] = kThreePatches;
    context_.micro_argument = c.micro;
    std::vector<std::string> t = Run(w);
    EXPECT_TRUE(w.CallsStarting("download").empty());
    EXPECT_EQ(Has(t, Box("kestra", "没有补丁需要更新")), c.box);
    EXPECT_EQ(Has(t, Box("恭喜", "更新成功!")), c.installs);
    EXPECT_EQ(w.CallsStarting("client").size(), c.installs ? 1u : 0u);
    EXPECT_TRUE(w.CallsStarting("apply").empty());
    EXPECT_FALSE(Has(t, "MARKER"));
  }
}

TEST_F(SessionTest, MicroPatchAloneWhenNothingIsNewer) {
  World& w = NewWorld();
  w.installed = V("1.0.6");
  w.lists[kDefaultListUrl] = kThreePatches;
  context_.micro_argument = 3;
  std::vector<std::string> t = Run(w);
  EXPECT_EQ(w.CallsStarting("download"),
            std::vector<std::string>{"download " + std::string(kServer) + "/burrow//tqm/patch1.0.6.tq.3.data -> " +
                                     install_.dir().path() + "\\download/"});
  EXPECT_EQ(w.CallsStarting("apply"), std::vector<std::string>{"apply patch1.0.6.tq.3 1.0.6"});
  // One package alone gives 100 and then the completion reset to 0.
  EXPECT_EQ(Bar(t, kIdInstallBar), (std::vector<int>{100, 0}));
  EXPECT_EQ(w.CallsStarting("client").size(), 1u);
}

TEST_F(SessionTest, UrlWithoutFileNameEndsAfterTheEarlierPatches) {
  World& w = NewWorld();
  // The 1.0.6 url ends in "/tqm/" with no file name. Only 1.0.5 is downloaded, then the update
  // stops with "url错误" and applies nothing, not even 1.0.5.
  w.lists[kDefaultListUrl] = std::string("1.0.5 ") + kServer + "/tqm/patch1.0.5.tq\n1.0.6 " + kServer +
                             "/tqm/\n1.0.7 " + kServer + "/tqm/patch1.0.7.tq\n";
  std::vector<std::string> t = Run(w);
  EXPECT_EQ(w.CallsStarting("download").size(), 1u);
  EXPECT_TRUE(Has(t, Box("kestra", "url错误")));
  EXPECT_TRUE(w.CallsStarting("apply").empty());
  EXPECT_TRUE(w.CallsStarting("client").empty());
  EXPECT_FALSE(Has(t, "MARKER"));
}

TEST_F(SessionTest, FailedDownloadShowsErrorTwelve) {
  World& w = NewWorld();
  w.lists[kDefaultListUrl] = kThreePatches;
  w.downloads[std::string(kServer) + "/burrow//tqm/patch1.0.6.tq.data"] = DownloadEnd::Fail;
  std::vector<std::string> t = Run(w);
  EXPECT_EQ(w.CallsStarting("error"), std::vector<std::string>{"error 12 下载patch1.0.6.tq失败"});
  // The first download completed and the second failed. Error 12 names the failed package, and no
  // package is applied.
  EXPECT_EQ(w.CallsStarting("download").size(), 2u);
  EXPECT_TRUE(w.CallsStarting("apply").empty());
  EXPECT_TRUE(w.CallsStarting("client").empty());
  EXPECT_FALSE(Has(t, "MARKER"));
}

// What the core reported decides the number and text the player gets: a
// full disk and files it could not write are not the network's fault.
// With a signed list every download is bounded by its package's signed
// size; a core that announces more ends the update with error 32, its
// partial file deleted and nothing applied. Without a key nothing is bound.
TEST_F(SessionTest, DownloadsAreBoundedByTheSignedSizes) {
  const signing::PrivateKey studio = *signing::PrivateKey::Generate();
  constexpr std::int64_t kPublished = 1765612345678;
  const std::string list_url = kDefaultListUrl;
  signing::ReleaseManifest m;
  m.path = config::SplitUrl(list_url).path;
  m.published_ms = kPublished;
  m.expires_ms = kPublished + 1000;
  m.size = kThreePatches.size();
  m.sha256 = signing::Sha256(kThreePatches);
  // Sizes 4 and 7 match the bytes written below, so the unbounded digest checks pass in the cases
  // that keep the sizes.
  m.files.push_back({"/tqm/patch1.0.5.tq", 4, signing::Sha256("1.0.")});
  m.files.push_back({"/tqm/patch1.0.6.tq", 7, signing::Sha256("1.0.6.x")});
  const std::string task5 = std::string(kServer) + "/burrow//tqm/patch1.0.5.tq.data";
  const std::string task6 = std::string(kServer) + "/burrow//tqm/patch1.0.6.tq.data";
  struct Case {
    const char* name;
    bool signed_list;
    bool oversized;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"signed, sizes kept", true, false, {}},
      {"signed, second task larger", true, true,
       {"error 32 更新包patch1.0.6.tq与签名不符，已删除，更新未进行"}},
      {"unsigned", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_.dir().Write("download/patch1.0.5.tq", "1.0.");
    install_.dir().Write("download/patch1.0.6.tq", "1.0.6.x");
    World& w = NewWorld();
    w.lists[list_url] = kThreePatches;
    if (c.signed_list) {
      w.keys = {studio.Public()};
      w.now_ms = kPublished + 10;
      w.manifests[list_url + ".sig"] = signing::SignedManifest(m, studio);
    }
    if (c.oversized) {
      w.downloads[task6] = DownloadEnd::Fail;
      dlctl::DownloadOutcome outcome;
      outcome.oversized = true;
      // The core reports oversized with a 1 MiB total, which exceeds the signed size of 7.
      outcome.total_bytes = 1u << 20;
      w.failed_outcomes[task6] = outcome;
    }
    Run(w);
    EXPECT_EQ(w.CallsStarting("error"), c.errors);
    const std::optional<std::uint64_t> none;
    // With a signed list, each task gets its package's signed size as the bound. Without one,
    // every task gets no bound.
    EXPECT_EQ(w.max_bytes[task5], c.signed_list ? std::optional<std::uint64_t>(4) : none);
    EXPECT_EQ(w.max_bytes[task6], c.signed_list ? std::optional<std::uint64_t>(7) : none);
    if (c.oversized) {
      EXPECT_TRUE(w.CallsStarting("apply").empty());
      // Only the oversized package's file is deleted. The earlier package's file stays.
      EXPECT_FALSE(install_.dir().Exists("download/patch1.0.6.tq"));
      EXPECT_TRUE(install_.dir().Exists("download/patch1.0.5.tq"));
    } else {
      EXPECT_EQ(w.CallsStarting("apply").size(), 2u);
    }
  }
}

TEST_F(SessionTest, FailedDownloadIsNumberedByWhatTheCoreReported) {
  struct Case {
    const char* what;
    std::int32_t error_class;
    std::int32_t error_code;
    std::string error;  // what the numbered message got
  };
  // Disk-full class, or set-size or open errors with code 112, give error 13. A write error with
  // code 32 gives 22. An open error with code 5, and every network or task-file failure, stays
  // error 12.
  const Case cases[] = {
      {"the core ended without an error", dlctl::kNoError, 0, "error 12 下载patch1.0.6.tq失败"},
      {"no source delivered", dlctl::kNetworkError, 0, "error 12 下载patch1.0.6.tq失败"},
      {"the task file could not be fetched", dlctl::kDownloadTorrentError, 0, "error 12 下载patch1.0.6.tq失败"},
      {"the disk is full", dlctl::kDiskFull, 112, "error 13 硬盘空间不够，请清理硬盘。"},
      {"a file could not be grown for lack of space", dlctl::kSetFileSizeError, 112,
       "error 13 硬盘空间不够，请清理硬盘。"},
      {"a file could not be opened for lack of space", dlctl::kOpenFileError, 112,
       "error 13 硬盘空间不够，请清理硬盘。"},
      {"a file held by a running client", dlctl::kWriteFileError, 32,
       "error 22 文件写入错误，请确保修复目录的客户端不在运行中。"},
      {"a file that cannot be opened", dlctl::kOpenFileError, 5, "error 12 下载patch1.0.6.tq失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World& w = NewWorld();
    w.lists[kDefaultListUrl] = kThreePatches;
    const std::string task = std::string(kServer) + "/burrow//tqm/patch1.0.6.tq.data";
    w.downloads[task] = DownloadEnd::Fail;
    dlctl::DownloadOutcome outcome;
    outcome.error_class = c.error_class;
    outcome.error_code = c.error_code;
    w.failed_outcomes[task] = outcome;
    std::vector<std::string> t = Run(w);
    EXPECT_EQ(w.CallsStarting("error"), std::vector<std::string>{c.error});
    EXPECT_TRUE(w.CallsStarting("apply").empty());
    EXPECT_TRUE(w.CallsStarting("client").empty());
  }
}

TEST_F(SessionTest, CancelDuringTheSecondOfThreeDownloads) {
  World& w = NewWorld();
  // A fourth patch makes three downloads, and the player cancels during the second.
  w.lists[kDefaultListUrl] = kThreePatches + "1.0.7 " + kServer + "/tqm/patch1.0.7.tq\n";
  w.downloads[std::string(kServer) + "/burrow//tqm/patch1.0.6.tq.data"] = DownloadEnd::CancelByPlayer;
  std::vector<std::string> t = Run(w);
  EXPECT_EQ(w.CallsStarting("download").size(), 2u);
  EXPECT_TRUE(w.CallsStarting("error").empty());
  // The cancel quits the downloader once, shows no box and no error, and the dialog still ends
  // with result 1.
  EXPECT_EQ(w.CallsStarting("quit").size(), 1u);
  EXPECT_TRUE(w.CallsStarting("apply").empty());
  EXPECT_TRUE(w.CallsStarting("client").empty());
  EXPECT_FALSE(Has(t, "\"event\":\"messagebox\""));
  EXPECT_TRUE(Has(t, R"({"event":"end","result":1})"));
}

TEST_F(SessionTest, ClientProgramsStillRunning) {
  World& w = NewWorld();
  w.clients_closed = false;
  w.lists[kDefaultListUrl] = kThreePatches;
  // The marker is posted as soon as the worker ends. Its absence shows the session closed the
  // dialog after the cancel box.
  mark_after_worker_ = true;
  std::vector<std::string> t = Run(w);
  EXPECT_TRUE(Has(t, Box("错误", "用户取消更新")));
  EXPECT_TRUE(w.CallsStarting("fetch").empty());
  EXPECT_FALSE(Has(t, "MARKER"));
}

TEST_F(SessionTest, UnknownVersionLeavesTheDialogOpen) {
  World& w = NewWorld();
  // 0 stands for a version that could not be read.
  w.installed = 0;
  w.lists[kDefaultListUrl] = kThreePatches;
  mark_after_worker_ = true;
  std::vector<std::string> t = Run(w);
  EXPECT_TRUE(Has(t, Box("错误", "检查当前版本号错误")));
  EXPECT_TRUE(w.CallsStarting("fetch").empty());
  // The session posted no close: the harness's marker came after it.
  EXPECT_TRUE(Has(t, "MARKER"));
}

TEST_F(SessionTest, FailingPackageOffersRepairAndKeepsEarlierOnes) {
  World& w = NewWorld();
  w.lists[kDefaultListUrl] = kThreePatches + "1.0.7 " + kServer + "/tqm/patch1.0.7.tq\n";
  w.failing_package = "patch1.0.6.tq";
  // Both resource flags are set, yet no resource file is written because installation stops at the
  // failing package.
  context_.resource_set_flags = 3;
  std::vector<std::string> t = Run(w);
  EXPECT_EQ(w.CallsStarting("apply"),
            (std::vector<std::string>{"apply patch1.0.5.tq 1.0.5", "apply patch1.0.6.tq 1.0.6"}));
  EXPECT_EQ(w.CallsStarting("repair").size(), 1u);
  EXPECT_TRUE(w.CallsStarting("client").empty());
  EXPECT_TRUE(w.CallsStarting("resource").empty());
  // Only the first of three packages advanced the bar: 100 / 3 = 33.
  EXPECT_EQ(Bar(t, kIdInstallBar), std::vector<int>{33});
  EXPECT_TRUE(Has(t, R"({"event":"text","control":1004,"text":"关闭中..."})"));
  EXPECT_FALSE(Has(t, "更新成功!"));
}

TEST_F(SessionTest, RestoreAndBackupFailures) {
  struct Case {
    const char* name;
    int sub_version;
    int restore_failures;
    int backup_failures;
    const char* answers;
    std::vector<std::string> errors;
    int restores;
    bool client;
  };
  const std::vector<Case> cases = {
      {"restore after one retry", 2, 1, 0, "Retry\n", {}, 2, true},
      {"restore given up", 2, -1, 0, "Retry\nCancel\n", {"error 21 恢复备份文件失败"}, 2, false},
      {"backup given up", 0, 0, -1, "Cancel\n", {"error 21 创建备份文件失败"}, 0, false},
      {"sub version -1 restores nothing", -1, -1, 0, "", {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World& w = NewWorld();
    w.lists[kDefaultListUrl] = kThreePatches;
    w.sub_version = c.sub_version;
    w.restore_failures = c.restore_failures;
    w.backup_failures = c.backup_failures;
    context_.micro_argument = 3;
    std::vector<std::string> t = Run(w, 0, 0, c.answers);
    EXPECT_EQ(w.CallsStarting("error"), c.errors);
    EXPECT_EQ(static_cast<int>(w.CallsStarting("restore").size()), c.restores);
    EXPECT_EQ(w.CallsStarting("client").size(), c.client ? 1u : 0u);
    if (!c.errors.empty()) {
      // The loop ends with 0 without the close handler.
      EXPECT_EQ(result_, 0);
      EXPECT_TRUE(Has(t, R"({"event":"end","result":0})"));
    }
    if (c.restore_failures < 0 && c.restores > 0) {
      EXPECT_TRUE(w.CallsStarting("apply").empty());
    }
    if (c.backup_failures < 0) {
      // The list packages stay applied; the micro patch is not.
      EXPECT_EQ(w.CallsStarting("apply").size(), 2u);
      EXPECT_TRUE(Has(t, "恢复备份文件失败") == false);
      EXPECT_TRUE(Has(t, "创建备份文件失败,请您先关闭正在运行的客户端，再重试。"));
    }
  }
}

TEST_F(SessionTest, ResourceVersionsFollowUpdateIni) {
  struct Case {
    std::uint32_t flags;
    const char* base;
    const char* hd;
    std::vector<std::string> writes;
  };
  // Flag bit 1 writes res.ini and bit 2 writes hdres/res.ini, each with version_after 1.0.6. A
  // file whose recorded version is already 1.0.6 is skipped.
  const std::vector<Case> cases = {
      {3, "1.0.4", "1.0.4", {"resource res.ini 1.0.6", "resource hdres/res.ini 1.0.6"}},
      {3, "1.0.6", "1.0.4", {"resource hdres/res.ini 1.0.6"}},
      {1, "1.0.4", "1.0.4", {"resource res.ini 1.0.6"}},
      {0, "1.0.4", "1.0.4", {}},
  };
  for (const Case& c : cases) {
    World& w = NewWorld();
    w.lists[kDefaultListUrl] = kThreePatches;
    context_.resource_set_flags = c.flags;
    context_.base_resource_version = V(c.base);
    context_.hd_resource_version = V(c.hd);
    Run(w);
    EXPECT_EQ(w.CallsStarting("resource"), c.writes) << c.flags << " " << c.base;
  }
}

TEST_F(SessionTest, CountdownWithSharing) {
  struct Case {
    const char* name;
    std::string control;
    unsigned random;
    std::string shared;  // url of the shared package, "" for none
  };
  const std::string p5 = std::string(kServer) + "/tqm/patch1.0.5.tq";
  const std::string p6 = std::string(kServer) + "/tqm/patch1.0.6.tq";
  // The control line is "##mode seconds x". 60 seconds runs the countdown and 59 does not. Mode 1
  // shares the first package, mode 2 a random one except the last, and mode 0 none.
  const std::vector<Case> cases = {
      {"mode 1 shares the first", "##1 60 x\n", 0, p5},
      {"mode 2 picks among all but the last", "##2 60 x\n", 0, p5},
      {"mode 2 never the last", "##2 60 x\n", 1, ""},
      {"mode 0", "##0 60 x\n", 0, ""},
      {"below the threshold", "##1 59 x\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World& w = NewWorld();
    w.random = c.random;
    w.lists[kDefaultListUrl] = c.control + kThreePatches;
    std::vector<std::string> t = Run(w);
    // Only the "below the threshold" case has " 59 " in its control line.
    const bool counts = c.control.find(" 59 ") == std::string::npos;
    std::vector<std::string> sharing;
    if (!c.shared.empty()) {
      // The shared task is the package url + ".data", not the burrow task url, and goes to the
      // download directory without a trailing "/".
      sharing.push_back("share " + c.shared + ".data -> " + install_.dir().path() + "\\download");
    }
    // The packages come by ordinary downloads; the shared one is served.
    EXPECT_EQ(w.CallsStarting("download").size(), 2u);
    EXPECT_EQ(w.CallsStarting("share"), sharing);
    // The session stores the shared url in its state, and Run copies it out.
    EXPECT_EQ(sharing_url_, c.shared);
    std::vector<int> bar = Bar(t, kIdInstallBar);
    if (counts) {
      // 50, 100 from the packages, 0 at completion, then one step a second.
      ASSERT_EQ(bar.size(), 3u + 60u);
      EXPECT_EQ(bar[3], 1);    // (60 - 59) * 100 / 60
      EXPECT_EQ(bar[60], 96);  // (60 - 2) * 100 / 60
      EXPECT_EQ(bar.back(), 100);
      EXPECT_TRUE(Has(t, R"({"event":"timer","id":1,"period_ms":5})"));
    } else {
      EXPECT_EQ(bar, (std::vector<int>{50, 100, 0}));
    }
    EXPECT_TRUE(Has(t, Box("恭喜", "更新成功!")));
    EXPECT_EQ(w.CallsStarting("client").size(), 1u);
  }
}

TEST(SharingPick, Table) {
  struct {
    int mode;
    std::size_t entries;
    unsigned random;
    int pick;
  } cases[] = {
      {1, 3, 7, 0}, {1, 0, 0, -1}, {2, 1, 0, -1}, {2, 4, 2, 2}, {2, 4, 3, -1}, {2, 4, 5, 1}, {0, 3, 0, -1}, {7, 3, 0, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SharingPick(c.mode, c.entries, c.random), c.pick) << c.mode << " " << c.entries << " " << c.random;
}

TEST_F(SessionTest, ExpansionAndResourcePacks) {
  struct Case {
    const char* name;
    int type_code;
    int run_mode;
    std::string ini;        // sections of update.ini besides [Setting]
    bool check_file_exists;
    int installer_exit;
    bool download_completes;
    std::string package;    // package name field; "" when no pack is found
    std::string task;       // task url of the download
    std::vector<std::string> boxes;
    std::vector<std::string> errors;
    bool client;
  };
  const std::string exp = "http://127.0.0.1:1/exp/setup.sh";
  // Run mode 1 with type codes 1, 2 and 5 reads the [SdExp] or [HdExp] section. Run mode 2 with -1
  // or -2 reads [SdRes] or [HdRes]. The task is the ExpUrl directory + "/burrow/" + file name +
  // ".data".
  const std::vector<Case> cases = {
      {"sd expansion installs", 1, 1, "[SdExp]\r\nExpCheckFile=sd.pak\r\nExpCheckName=资料片一\r\nExpUrl=" + exp + "\r\n",
       false, 0, true, "资料片一", "http://127.0.0.1:1/exp//burrow/setup.sh.data", {"恭喜"}, {}, true},
      {"hd expansion installer fails", 5, 1, "[HdExp]\r\nExpCheckFile=hd.pak\r\nExpUrl=" + exp + "\r\n", false, 1,
       true, "资源包", "http://127.0.0.1:1/exp//burrow/setup.sh.data", {"资料片更新发生错误"}, {}, false},
      {"expansion already installed", 1, 1, "[SdExp]\r\nExpCheckFile=sd.pak\r\nExpUrl=" + exp + "\r\n", true, 0,
       true, "", "", {"没有发现需要更新的资料片"}, {}, false},
      {"expansion without check file", 2, 1, "[HdExp]\r\nExpUrl=" + exp + "\r\n", false, 0, true, "", "",
       {"没有发现需要更新的资料片"}, {}, false},
      {"expansion download fails", 2, 1, "[HdExp]\r\nExpCheckFile=hd.pak\r\nExpCheckName=X\r\nExpUrl=" + exp + "\r\n",
       false, 0, false, "X", "http://127.0.0.1:1/exp//burrow/setup.sh.data", {}, {"error 11 下载X失败"}, false},
      {"sd resource pack", -1, 2, "[SdRes]\r\nExpUrl=http://127.0.0.1:1/res/sd.sh\r\n", false, 0, true,
       "VandorSd版资源包", "http://127.0.0.1:1/res//burrow/sd.sh.data", {"恭喜"}, {}, true},
      {"hd resource pack", -2, 2, "[HdRes]\r\nExpUrl=http://127.0.0.1:1/res/hd.sh\r\n", false, 0, true,
       "VandorHd版资源包", "http://127.0.0.1:1/res//burrow/hd.sh.data", {"恭喜"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_.dir().Write("update.ini", "[Setting]\r\nVersion=1.0.0\r\n" + c.ini);
    // An existing check file means the expansion is already installed, so nothing is downloaded.
    if (c.check_file_exists) install_.dir().Write("sd.pak", "x");
    World& w = NewWorld();
    w.installer_exit = c.installer_exit;
    // A list with only a control line and no patches.
    w.lists[kDefaultListUrl] = "##1 0 x\n";
    if (!c.task.empty()) w.downloads[c.task] = c.download_completes ? DownloadEnd::Complete : DownloadEnd::Fail;
    std::vector<std::string> t = Run(w, c.run_mode, c.type_code);
    if (c.task.empty()) {
      EXPECT_TRUE(w.CallsStarting("download").empty());
    } else {
      EXPECT_EQ(w.CallsStarting("download"),
                std::vector<std::string>{"download " + c.task + " -> " + install_.dir().path() + "\\download"});
      // The pack flow fetches the default list once, with 15/60 timeouts.
      EXPECT_EQ(w.CallsStarting("fetch"), std::vector<std::string>{"fetch " + std::string(kDefaultListUrl) + " 15/60"});
    }
    if (!c.package.empty()) {
      EXPECT_TRUE(Has(t, R"({"event":"text","control":1002,"text":")" + c.package + "\"}"));
    }
    for (const auto& box : c.boxes) EXPECT_TRUE(Has(t, "\"caption\":\"" + box) || Has(t, "\"text\":\"" + box)) << box;
    EXPECT_EQ(w.CallsStarting("error"), c.errors);
    EXPECT_EQ(w.CallsStarting("client").size(), c.client ? 1u : 0u);
    if (c.installer_exit != 0 || c.client) {
      // Takes the part of the task url after its last '/' and drops the 5 characters of ".data".
      // For ".../setup.sh.data" that is "setup.sh", which the installer gets inside the download
      // directory.
      const std::string name = c.task.substr(c.task.rfind('/') + 1, c.task.size() - c.task.rfind('/') - 6);
      EXPECT_EQ(w.CallsStarting("installer"),
                std::vector<std::string>{"installer " + install_.dir().path() + "\\download/" + name});
    } else {
      EXPECT_TRUE(w.CallsStarting("installer").empty());
    }
    EXPECT_FALSE(Has(t, "MARKER"));
    // Removed so the next case does not find the expansion already installed.
    platform::fs::RemoveFile(install_.dir() / "sd.pak");
  }
}

// A pack whose download fills the disk is numbered as such; other failures
// of a pack stay the network's (11).
TEST_F(SessionTest, PackDownloadFailureIsNumberedByWhatTheCoreReported) {
  struct Case {
    std::int32_t error_class;
    std::int32_t error_code;
    std::string error;
  };
  const Case cases[] = {
      {dlctl::kDiskFull, 112, "error 13 硬盘空间不够，请清理硬盘。"},
      {dlctl::kNetworkError, 0, "error 11 下载X失败"},
  };
  const std::string task = "http://127.0.0.1:1/exp//burrow/setup.sh.data";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    install_.dir().Write("update.ini", "[Setting]\r\nVersion=1.0.0\r\n[HdExp]\r\nExpCheckFile=hd.pak\r\n"
                                       "ExpCheckName=X\r\nExpUrl=http://127.0.0.1:1/exp/setup.sh\r\n");
    World& w = NewWorld();
    w.lists[kDefaultListUrl] = "##1 0 x\n";
    w.downloads[task] = DownloadEnd::Fail;
    dlctl::DownloadOutcome outcome;
    outcome.error_class = c.error_class;
    outcome.error_code = c.error_code;
    w.failed_outcomes[task] = outcome;
    Run(w, 1, 2);
    EXPECT_EQ(w.CallsStarting("error"), std::vector<std::string>{c.error});
    EXPECT_TRUE(w.CallsStarting("installer").empty());
  }
}

}  // namespace
}  // namespace kestra::app
