/*
 * Checks ConfigService from several sides. Defaults are merged with command-line parameters.
 * Server configuration text is parsed as key=value lines, CDN and HTTP lists, under a size limit.
 * State changes are kept in a history and echoed on the channel. Timed reloads run from an
 * injected tick source against a fake network service. ReloadTest::Make registers both services in
 * an interface registry before calling Start, then Run is called at chosen ticks. With a release
 * key file, only a fetched text whose signature verifies for the same path is applied. Anything
 * else leaves the CDN list and the counts as they were.
 */
#include "downloader/services/config_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "downloader/framework/interface.h"
#include "shared/signing/document_check.h"
#include "tests/support/temp_dir.h"
#include "downloader/services/shell_info.h"
#include "tests/downloader/services/fake_channel.h"

namespace zelt {
namespace {

// Puts a program name in front, as argv would have it, and parses from index 1 on. A failed parse
// fails the test but still returns p.
Parameters Params(std::vector<std::string> args = {}) {
  args.insert(args.begin(), "kestra-downloader");
  Parameters p;
  EXPECT_TRUE(ParseParameters(args, 1, p));
  return p;
}

// The switches given here are -InfoFolderHidden, -NotUsingUPnP and -HttpReport 0. They set the
// hidden flag true and turn the UPnP and report flags false. -MaxDownloadNum 64 replaces the
// default download count.
TEST(ConfigServiceTest, DefaultsAndParameters) {
  ConfigService c(Params({"-HttpUrl", "a", "b", "-UploadLimit", "100", "-MaxDownloadNum", "64",
                          "-InfoFolderHidden", "-NotUsingUPnP", "-HttpReport", "0"}));
  EXPECT_EQ(c.Get(ConfigInt::kMaxUploadConnNum), 20);
  EXPECT_EQ(c.Get(ConfigInt::kMaxDownloadConnNum), 64);
  EXPECT_EQ(c.Get(ConfigInt::kMaxNetworkConnNum), 512);
  EXPECT_EQ(c.Get(ConfigInt::kEruptConnectNum), 5);
  EXPECT_EQ(c.Get(ConfigInt::kMaxWaitTime), 1);
  EXPECT_EQ(c.Get(ConfigInt::kMaxTryTime), 10);
  EXPECT_EQ(c.Get(ConfigInt::kGetPeerListIntervalSecond), 3);
  EXPECT_EQ(c.Get(ConfigInt::kStateReportIntervalPercent), 5);
  EXPECT_EQ(c.Get(ConfigInt::kCleanupPeerIntervalSecond), 1);
  EXPECT_EQ(c.Get(ConfigInt::kUploadThreadNum), 10);
  EXPECT_EQ(c.Get(ConfigInt::kMaxWaitTask), 10);
  EXPECT_EQ(c.Get(ConfigInt::kHttpDownloadThreadNum), 4);
  // -UploadLimit is read in kB: 100 * 1024 = 102400. The download limit keeps its default of 256 *
  // 1024 = 262144.
  EXPECT_EQ(c.Get(ConfigInt::kUploadBandLimitSecond), 102400);
  EXPECT_EQ(c.Get(ConfigInt::kDownloadBandLimitSecond), 262144);
  EXPECT_EQ(c.Get(ConfigInt::kUpdateConfigIntervalSecond), 60);
  EXPECT_EQ(c.Get(ConfigInt::kReportMask), -1);
  EXPECT_TRUE(c.Flag(ConfigInt::kIsUpdaterInfoFolderHidden));
  EXPECT_FALSE(c.Flag(ConfigInt::kDeleteDownloadInfo));
  EXPECT_FALSE(c.Flag(ConfigInt::kUsingUPnP));
  EXPECT_FALSE(c.Flag(ConfigInt::kReportEnable));
  EXPECT_EQ(c.version(), kCoreVersion);
  EXPECT_EQ(c.mode(), 1);
  EXPECT_EQ(c.State(), 0);
  EXPECT_EQ(c.udp_port(), 10041);
  EXPECT_EQ(c.http_list(), (std::vector<std::string>{"a", "b"}));  // 18467 % 2 = 1: no swap
  EXPECT_TRUE(c.periodic_reload());
  // 134217728 is 128 * 1024 * 1024.
  EXPECT_EQ(kPendingWriteLimit, 134217728u);
}

// The return value counts the accepted lines, nine here: MaxUploadConnNum, MaxNetworkConnNum,
// ReportMask, UploadBandLimitSecond, UsingUPnP, DeleteDownloadInfo, IPDNSPickerURL, HttpList and
// MaxTryTime. The empty, unknown, unreadable, negative, zero-interval and wrongly cased lines add
// nothing.
TEST(ConfigServiceTest, ServerConfigurationLines) {
  ConfigService c(Params());
  int changed = c.ApplyServerConfig(
      "  MaxUploadConnNum  =  30 \r\n"
      "MaxDownloadConnNum=\n"          // empty value: skipped
      "no equals sign here\n"
      "UnknownKey=5\n"
      "MaxNetworkConnNum=600abc\n"     // read like %d
      "EruptConnectNum=abc\n"          // unreadable: unchanged
      "HttpDownloadThreadNum=-3\n"     // negative counts are refused
      "UpdateConfigIntervalSecond=0\n" // a reload every cycle is refused
      "ReportMask=-1\n"
      "UploadBandLimitSecond=2048\n"
      "UsingUPnP=0\n"
      "DeleteDownloadInfo=7\n"
      "maxwaittask=99\n"               // keys are exact
      "IPDNSPickerURL= http://127.0.0.1/pick \n"
      "HttpList=http://127.0.0.1:1/ http://127.0.0.1:2/ \n"
      "MaxTryTime=4");                 // last line without a line feed
  // Blanks around key and value and the "\r" before the line feed are dropped, so "
  // MaxUploadConnNum  =  30 \r" yields 30.
  EXPECT_EQ(c.Get(ConfigInt::kMaxUploadConnNum), 30);
  // 256 is the default, left alone by the empty value.
  EXPECT_EQ(c.Get(ConfigInt::kMaxDownloadConnNum), 256);
  EXPECT_EQ(c.Get(ConfigInt::kMaxNetworkConnNum), 600);
  EXPECT_EQ(c.Get(ConfigInt::kEruptConnectNum), 5);
  EXPECT_EQ(c.Get(ConfigInt::kHttpDownloadThreadNum), 4);
  EXPECT_EQ(c.Get(ConfigInt::kUpdateConfigIntervalSecond), 60);
  EXPECT_EQ(c.Get(ConfigInt::kReportMask), -1);
  EXPECT_EQ(c.Get(ConfigInt::kUploadBandLimitSecond), 2048);
  EXPECT_FALSE(c.Flag(ConfigInt::kUsingUPnP));
  // Flag fields keep only zero or one: 7 is stored as 1.
  EXPECT_EQ(c.Get(ConfigInt::kDeleteDownloadInfo), 1);
  EXPECT_EQ(c.Get(ConfigInt::kMaxWaitTask), 10);
  // The blanks around the URL are trimmed off.
  EXPECT_EQ(c.ip_dns_picker_url(), "http://127.0.0.1/pick");
  EXPECT_EQ(c.http_list(), (std::vector<std::string>{"http://127.0.0.1:1/", "http://127.0.0.1:2/"}));
  EXPECT_EQ(c.Get(ConfigInt::kMaxTryTime), 4);
  EXPECT_EQ(changed, 9);
}

// In a CDN entry, quotes are removed and a trailing "<n>" gives the factor. An unreadable factor
// such as "<x>" gives 0 but is still cut from the address.
TEST(ConfigServiceTest, CdnListReplacesOnlyWithEntries) {
  ConfigService c(Params());
  EXPECT_FALSE(c.TakeCdnListChanged());
  c.ApplyServerConfig("CDNList=\"http://127.0.0.1:8/a/<5>\" http://127.0.0.1:9/b/ http://127.0.0.1:7/<x>\n");
  EXPECT_EQ(c.cdn_list(), (std::vector<CdnEntry>{{"http://127.0.0.1:8/a/", 5},
                                                 {"http://127.0.0.1:9/b/", 0},
                                                 {"http://127.0.0.1:7/", 0}}));
  // TakeCdnListChanged returns the change flag and clears it, so the second call is false.
  EXPECT_TRUE(c.TakeCdnListChanged());
  EXPECT_FALSE(c.TakeCdnListChanged());
  c.ApplyServerConfig("CDNList=\"\" <3>\n");  // no URL results
  // A list that yields no address leaves the three earlier entries and does not raise the change
  // flag.
  EXPECT_EQ(c.cdn_list().size(), 3u);
  EXPECT_FALSE(c.TakeCdnListChanged());
  EXPECT_EQ(ParseCdnList("http://h/<7>"), (std::vector<CdnEntry>{{"http://h/", 7}}));
  // The factor is read up to the last character; trailing text is ignored.
  EXPECT_EQ(ParseCdnList("http://h/<12>tail"), (std::vector<CdnEntry>{{"http://h/", 12}}));
  // Entries are separated by blanks, even inside the brackets.
  EXPECT_EQ(ParseCdnList("http://h/< 7>"), (std::vector<CdnEntry>{{"http://h/", 0}, {"7>", 0}}));
  // The factor is kept as read, negative values included.
  EXPECT_EQ(ParseCdnList("http://h/<-2>"), (std::vector<CdnEntry>{{"http://h/", -2}}));
  // Line breaks separate entries too: no address carries one into a request.
  EXPECT_EQ(ParseCdnList("http://a/\rhttp://b/<2>\r\n\"http://c/\"\n"),
            (std::vector<CdnEntry>{{"http://a/", 0}, {"http://b/", 2}, {"http://c/", 0}}));
  // HttpList is split the same way, on blanks and line breaks: the "\r" ends the first address and
  // "GET" becomes an entry of its own.
  c.ApplyServerConfig("HttpList=http://127.0.0.1:1/\rGET http://127.0.0.1:2/\n");
  EXPECT_EQ(c.http_list(),
            (std::vector<std::string>{"http://127.0.0.1:1/", "GET", "http://127.0.0.1:2/"}));
}

// The text is kMaxServerConfigBytes plus the 19-byte first line, so it is over the limit. It is
// refused whole before any line is read: even the valid MaxUploadConnNum=1 is not applied, and the
// count is 0.
TEST(ConfigServiceTest, OversizedConfigurationChangesNothing) {
  ConfigService c(Params());
  std::string text = "MaxUploadConnNum=1\n" + std::string(kMaxServerConfigBytes, '#');
  EXPECT_EQ(c.ApplyServerConfig(text), 0);
  EXPECT_EQ(c.Get(ConfigInt::kMaxUploadConnNum), 20);
}

// ShellInfo is a process-wide singleton holding a pointer to this local channel. It is reset to
// null before the checks so that no later code writes into the channel after it is destroyed.
TEST(ConfigServiceTest, SetStateKeepsHistoryAndReportsOnTheChannel) {
  test::FakeChannel channel;
  ShellInfo::Instance().SetChannel(&channel);
  SetOutputLevel(0);
  ConfigService c(Params());
  c.SetState(kGetSeedMd5);
  c.SetState(kDownloading);
  ShellInfo::Instance().SetChannel(nullptr);
  // kGetSeedMd5 is 5 and kDownloading is 14: each SetState appends to the history and writes one
  // "[Interactive]P2PState=n" line.
  EXPECT_EQ(c.State(), 14);
  EXPECT_EQ(c.StateHistory(), (std::vector<std::int32_t>{5, 14}));
  EXPECT_EQ(channel.TakeLines(),
            (std::vector<std::string>{"[Interactive]P2PState=5", "[Interactive]P2PState=14"}));
  // Names are defined for states 0 to 17; 18 is past the end and yields an empty string.
  EXPECT_STREQ(DownloadStateName(0), "BEGIN");
  EXPECT_STREQ(DownloadStateName(17), "QUIT");
  EXPECT_STREQ(DownloadStateName(18), "");
}

// A network service that records fetches and answers when told.
class FakeNetwork : public INetworkService {
 public:
  // Every phase but Run reports done at once; Run stays not-yet, as a running service's would.
  int Init() override { return framework::kPhaseDone; }
  int Start() override { return framework::kPhaseDone; }
  int Run() override { return framework::kPhaseNotYet; }
  int Stop() override { return framework::kPhaseDone; }
  int Release() override { return framework::kPhaseDone; }
  // Records the address, the server list and whether a signature was asked for, and accepts every
  // request.
  bool StartTextFetch(const std::vector<std::string>& servers, const std::string& address,
                      bool with_signature) override {
    fetches.push_back(address);
    last_servers = servers;
    last_with_signature = with_signature;
    return true;
  }
  // Hands out the prepared answer once: answer_ready is cleared, so later calls return false until
  // Answer arms it again. signature_ok is true exactly when a signature string was set.
  bool TakeTextFetch(TextFetchResult& result) override {
    if (!answer_ready) return false;
    answer_ready = false;
    result = TextFetchResult{};
    result.ok = answer_ok;
    result.url = answer_url;
    result.body = answer_body;
    result.signature_ok = answer_signature.has_value();
    result.signature = answer_signature.value_or("");
    return true;
  }
  std::vector<std::string> fetches;
  std::vector<std::string> last_servers;
  bool last_with_signature = false;
  bool answer_ready = false, answer_ok = false;
  // Holds the server address joined with the reload path the tests use. The signed-text test
  // overwrites it to match the path the document was signed for.
  std::string answer_url = "http://127.0.0.1:5/burrow/config.txt";
  std::string answer_body;
  std::optional<std::string> answer_signature;
};

class ReloadTest : public ::testing::Test {
 protected:
  // The tick source and both registrations come before Start, because Start looks the network
  // service up in the registry. The registry keeps config_'s raw pointer, so a test that calls
  // Make again clears the registry first.
  void Make(std::vector<std::string> args = {}) {
    config_ = std::make_unique<ConfigService>(Params(std::move(args)));
    config_->set_tick_source([this] { return tick_; });
    registry_.Register(kConfigServiceName, config_.get());
    registry_.Register(kNetworkServiceName, &network_);
    config_->set_server_config_address("burrow/config.txt");
    ASSERT_EQ(config_->Start(), framework::kPhaseDone);  // binds the network service
  }
  // The configuration service never finishes its Run, so every call must report not-yet.
  void RunAt(std::uint32_t tick) {
    tick_ = tick;
    EXPECT_EQ(config_->Run(), framework::kPhaseNotYet);
  }
  void Answer(bool ok, const std::string& body) {
    network_.answer_ready = true;
    network_.answer_ok = ok;
    network_.answer_body = body;
  }

  framework::InterfaceMgr registry_;
  FakeNetwork network_;
  std::unique_ptr<ConfigService> config_;
  // A 32-bit tick, so reload timing can be checked across its wrap.
  std::uint32_t tick_ = 0;
};

// The default interval is 60 s in millisecond ticks. The first Run at 1000 records the start.
// 60999 is 59999 ticks later, too early; 61000 is exactly 60000 later and sends the fetch. While
// it is under way no second request goes out. The answer then sets a 10 s interval.
TEST_F(ReloadTest, ReloadsEveryIntervalUntilASetCommand) {
  Make({"-HttpUrl", "http://127.0.0.1:5/"});
  RunAt(1000);  // the first call only takes the time
  RunAt(60999);
  EXPECT_TRUE(network_.fetches.empty());
  RunAt(61000);
  ASSERT_EQ(network_.fetches, (std::vector<std::string>{"burrow/config.txt"}));
  EXPECT_EQ(network_.last_servers, (std::vector<std::string>{"http://127.0.0.1:5/"}));
  EXPECT_TRUE(config_->request_pending());
  RunAt(130000);  // still under way: no second request
  EXPECT_EQ(network_.fetches.size(), 1u);
  Answer(true, "MaxUploadConnNum=33\nUpdateConfigIntervalSecond=10\n");
  RunAt(130001);
  EXPECT_EQ(config_->Get(ConfigInt::kMaxUploadConnNum), 33);
  EXPECT_FALSE(config_->request_pending());
  RunAt(140000);  // 10 s after the last load time (130000)
  EXPECT_EQ(network_.fetches.size(), 2u);
  Answer(false, "MaxUploadConnNum=44\n");  // a failed fetch changes nothing
  RunAt(140001);
  EXPECT_EQ(config_->Get(ConfigInt::kMaxUploadConnNum), 33);

  // Switching the timed reload off stops the fetches at 150000 and 200000, but an explicit
  // LoadConfigFromServer still sends one.
  config_->DisablePeriodicReload();
  RunAt(150000);
  RunAt(200000);
  EXPECT_EQ(network_.fetches.size(), 2u);
  // Asked directly, the configuration is still loaded.
  config_->LoadConfigFromServer();
  EXPECT_EQ(network_.fetches.size(), 3u);
}

TEST_F(ReloadTest, TickCountWrapsAround) {
  Make();
  RunAt(0xFFFFF000u);
  RunAt(0xFFFFF000u + 59999u);
  EXPECT_TRUE(network_.fetches.empty());
  // 0xFFFFF000 is 4294963200; adding 60000 wraps to 55904, and the unsigned difference is still
  // 60000.
  RunAt(0xFFFFF000u + 60000u);  // wrapped past zero
  EXPECT_EQ(network_.fetches.size(), 1u);
}

// -OnlyLocalConfig blocks both the explicit load and the timed reload; an empty server address
// blocks the explicit load too.
TEST_F(ReloadTest, OnlyLocalConfigOrNoAddressNeverFetches) {
  Make({"-OnlyLocalConfig"});
  config_->LoadConfigFromServer();
  RunAt(0);
  RunAt(60000);
  EXPECT_TRUE(network_.fetches.empty());
  registry_.Clear();
  Make();
  config_->set_server_config_address("");
  config_->LoadConfigFromServer();
  EXPECT_TRUE(network_.fetches.empty());
}

// With "-ReleaseKey", a server configuration counts only with its manifest
// signed by the studio; anything else is ignored whole and the servers stay.
TEST_F(ReloadTest, WithAKeyOnlyASignedConfigurationIsApplied) {
  namespace signing = kestra::signing;
  kestra::test::TempDir dir;
  const signing::PrivateKey studio = *signing::PrivateKey::Generate();
  const signing::PrivateKey stranger = *signing::PrivateKey::Generate();
  dir.Write("release.pub", studio.Public().Pem());
  dir.Write("empty.pub", "no key here\n");
  // The studio's key and eight more: one over what a key file may hold.
  std::string nine = studio.Public().Pem();
  for (std::size_t i = 0; i < signing::kMaxPublicKeys; ++i) nine += signing::PrivateKey::Generate()->Public().Pem();
  dir.Write("nine.pub", nine);
  const std::string path = "/burrow/config.txt";
  const std::string text = "CDNList=http://127.0.0.1:9/evil<100>\nMaxUploadConnNum=77\n";
  // The signature binds the key, the path and the text; each case below changes one of these, or
  // the key file the service reads.
  const std::string signed_text = signing::SignDocument(studio, path, text, 1, 2);
  struct Case {
    const char* name;
    std::string key_file;
    std::optional<std::string> signature;
    std::string body;
    bool applied;
  };
  const Case cases[] = {
      {"signed", dir / "release.pub", signed_text, text, true},
      {"no manifest beside it", dir / "release.pub", std::nullopt, text, false},
      {"signed by a stranger", dir / "release.pub", signing::SignDocument(stranger, path, text, 1, 2), text, false},
      {"signed for another text", dir / "release.pub", signing::SignDocument(studio, "/burrow/other.txt", text, 1, 2),
       text, false},
      {"altered after signing", dir / "release.pub", signed_text, text + "HttpList=http://127.0.0.1:9\n", false},
      {"key file without a key", dir / "empty.pub", signed_text, text, false},
      {"key file missing", dir / "missing.pub", signed_text, text, false},
      {"key file of nine keys", dir / "nine.pub", signed_text, text, false},
  };
  // Each case rebuilds the service with a fresh registry, so no key or state is carried from an
  // earlier case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.Clear();
    Make({"-HttpUrl", "http://127.0.0.1:5/burrow", "-ReleaseKey", c.key_file});
    // Why a key file gives no key is the core's to say in its log.
    const signing::KeyFileError expected_error = c.key_file == dir / "nine.pub"      ? signing::KeyFileError::TooManyKeys
                                                 : c.key_file == dir / "empty.pub"   ? signing::KeyFileError::NoKey
                                                 : c.key_file == dir / "missing.pub" ? signing::KeyFileError::Unreadable
                                                                                     : signing::KeyFileError::None;
    // The service reports through release_keys().error() why a key file gave no key: too many
    // keys, none, or an unreadable file.
    EXPECT_EQ(config_->release_keys().error(), expected_error);
    const std::vector<CdnEntry> before{{"http://127.0.0.1:6/cdn", 5}};
    // A known CDN list is set and its change flag cleared. A rejected document must then leave
    // both exactly as they are.
    config_->set_cdn_list(before);
    config_->TakeCdnListChanged();
    config_->LoadConfigFromServer();
    EXPECT_TRUE(network_.last_with_signature);
    // The answer's URL path equals the signed path, so the "signed for another text" case fails
    // only on the path the document names.
    network_.answer_url = "http://127.0.0.1:5" + path;
    network_.answer_signature = c.signature;
    Answer(true, c.body);
    // One Run takes the answer; the pending request ends whether the text is applied or not.
    RunAt(1);
    EXPECT_FALSE(config_->request_pending());
    if (c.applied) {
      EXPECT_EQ(config_->cdn_list(), (std::vector<CdnEntry>{{"http://127.0.0.1:9/evil", 100}}));
      EXPECT_EQ(config_->Get(ConfigInt::kMaxUploadConnNum), 77);
      EXPECT_TRUE(config_->TakeCdnListChanged());
    } else {
      EXPECT_EQ(config_->cdn_list(), before);
      EXPECT_EQ(config_->Get(ConfigInt::kMaxUploadConnNum), 20);
      EXPECT_FALSE(config_->TakeCdnListChanged());
    }
  }
}

// Without the switch nothing is asked for and an unsigned text applies.
TEST_F(ReloadTest, WithoutAKeyTheConfigurationAppliesAsItComes) {
  // Without -ReleaseKey no signature is requested, and the unsigned body is applied on the next
  // Run.
  Make({"-HttpUrl", "http://127.0.0.1:5/burrow"});
  config_->LoadConfigFromServer();
  EXPECT_FALSE(network_.last_with_signature);
  Answer(true, "MaxUploadConnNum=61\n");
  RunAt(1);
  EXPECT_EQ(config_->Get(ConfigInt::kMaxUploadConnNum), 61);
}

}  // namespace
}  // namespace zelt
