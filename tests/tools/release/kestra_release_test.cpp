// kestra-release as the release engineers run it: real kestra-pack and
// kestra-seed underneath, the result served by a real nginx and fetched with
// the updater's own HTTP client at the addresses the updater computes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "platform/fs.h"
#include "platform/process.h"
#include "shared/signing/document_check.h"
#include "shared/signing/release_manifest.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/release/patch_list_document.h"
#include "updater/config/urls.h"
#include "updater/net/comm_http.h"

namespace kestra::release {
namespace {

// Every tool these tests run is taken from this directory.
const std::string kBin = KESTRA_BIN_DIR;

using test::ToolRun;

// The tool with arguments split at blanks (double quotes group); no shell
// runs.
ToolRun Execute(const test::TempDir& dir, const std::string& arguments) {
  // The program path is put in front as argv[0]. Empty arguments, as in the "no command" case,
  // leave the program alone.
  std::vector<std::string> argv = platform::process::SplitCommandLine(arguments);
  argv.insert(argv.begin(), kBin + "/kestra-release");
  // Relative paths in the arguments, such as www or t1.0.4, are resolved inside dir.
  return test::RunTool(dir, argv);
}

// Result of one GET: ok, the body and the client's error text, all kept so a failed assertion can
// show each.
struct Fetched {
  bool ok = false;
  std::string body;
  std::string error;
};

// What the updater's own client gets at url.
Fetched Fetch(const std::string& url) {
  // SplitUrl is the updater's own parser, so an address the updater could not split fails here as
  // well.
  config::SplitUrlResult split = config::SplitUrl(url);
  Fetched f;
  if (!split.ok()) {
    f.error = "unreadable url " + url;
    return f;
  }
  NetModel::CommHttp http(split.host, split.port_text, {10, 0}, {10, 0});
  http.Request(NetModel::BuildGetRequest(split.host, split.path));
  // Body and error are recorded whatever ok says, so messages built from them show what the client
  // received.
  f.ok = http.ok();
  f.body = http.GetBody();
  f.error = http.GetError();
  return f;
}

std::string Gunzip(const std::string& data) {
  z_stream z{};
  // 16 + MAX_WBITS tells zlib to expect a gzip header.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  std::string out;
  char buffer[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Each pass inflates into the 64 KiB buffer and appends what was produced. The loop ends at
  // Z_STREAM_END or at any error, including running out of input before the end.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  // Anything short of a complete stream gives an empty string, so a truncated seed fails the find
  // checks that follow.
  return rc == Z_STREAM_END ? out : std::string();
}

// Takes a snapshot of a tree: each directory is "path/", each file is "path size hash". Two
// snapshots compare equal only if no entry was added, removed, resized or rewritten with other
// bytes (barring a hash collision).
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> names;
  // The walk is iterative, with a stack of relative paths; "" stands for the root itself.
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string rel = pending.back();
    pending.pop_back();
    auto entries = platform::fs::ListDirectory(rel.empty() ? root : root + "/" + rel);
    // A directory that cannot be listed is skipped rather than failing the snapshot.
    if (!entries) continue;
    for (const auto& e : *entries) {
      std::string name = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.is_directory) pending.push_back(name);
      std::string content;
      if (!e.is_directory) platform::fs::ReadWholeFile(root + "/" + name, content);
      names.push_back(name + (e.is_directory ? "/" : " " + std::to_string(content.size()) + " " +
                                                          std::to_string(std::hash<std::string>{}(content))));
    }
  }
  // Sorting makes the snapshot independent of listing order and of the order the stack visits
  // directories.
  std::sort(names.begin(), names.end());
  return names;
}

class KestraReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fs::MakeDirectories(dir_ / "www");
    // A fixed seed keeps the four trees byte-identical between runs.
    std::mt19937 rng(5);
    auto random = [&](std::size_t n) {
      std::string s(n, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      return s;
    };
    const std::string archive = random(40000);
    // Four installation trees: 1.0.4, 1.0.5, 1.0.6 and 1.0.6 with micro patch 3.
    const char* versions[] = {"1.0.4", "1.0.5", "1.0.6", "1.0.6m3"};
    for (int i = 0; i < 4; ++i) {
      const std::string t = std::string("t") + versions[i] + "/";
      std::string v = versions[i];
      // update.ini takes only the first five characters, so the 1.0.6m3 tree also says
      // Version=1.0.6; its micro patch is not written there.
      dir_.Write(t + "update.ini", "[Setting]\r\nVersion=" + v.substr(0, 5) + "\r\n");
      std::string changed = archive;
      // Tree i overwrites bytes 0, 9000, ..., i*9000 with 'A', 'B', and so on. For example tree 2
      // (1.0.6) has 'A', 'B', 'C' at 0, 9000 and 18000, so each tree differs from the one before
      // it at one more place.
      for (int k = 0; k <= i; ++k) changed[static_cast<std::size_t>(k) * 9000] = static_cast<char>('A' + k);
      dir_.Write(t + "data/world.paz", changed);
      // vd.exe differs in every tree by its version text.
      dir_.Write(t + "vd.exe", "client " + v);
    }
  }

  // Every publish gets --block-size 4096. Extra options go last, and the trailing blank keeps an
  // empty addition harmless.
  std::string Publish(const std::string& version, const std::string& old_tree,
                      const std::string& new_tree, const std::string& more = "") {
    return "publish --www www --old " + old_tree + " --new " + new_tree + " --version " + version +
           " --block-size 4096 " + more;
  }

  test::TempDir dir_;
};

TEST_F(KestraReleaseTest, OneRootServesListPackagesAndTasks) {
  test::NginxServer server(dir_ / "www");
  const std::string base = server.Url("");

  // The first publish creates the list, which needs --url. --sharing 0 and --countdown 0 come out
  // as the list's "##0 0 share" line.
  ToolRun r = Execute(dir_, Publish("1.0.5", "t1.0.4", "t1.0.5",
                                    "--url " + base + " --sharing 0 --countdown 0"));
  ASSERT_EQ(r.code, 0) << r.err;
  r = Execute(dir_, Publish("1.0.6", "t1.0.5", "t1.0.6"));  // the address from the list
  ASSERT_EQ(r.code, 0) << r.err;
  // A micro patch keeps the version 1.0.6; only --micro 3 tells it apart.
  r = Execute(dir_, Publish("1.0.6", "t1.0.6", "t1.0.6m3", "--micro 3"));
  ASSERT_EQ(r.code, 0) << r.err;

  const std::string p5 = base + "/tqm/patch1.0.5.tq";
  const std::string p6 = base + "/tqm/patch1.0.6.tq";
  Fetched list = Fetch(base + "/tqm/btpatch_list6.txt");
  ASSERT_TRUE(list.ok) << list.error;
  // The list is written with CRLF: #bturl, the ## line, then one "version url" line per version.
  // The micro patch gets no line of its own.
  EXPECT_EQ(list.body, "#bturl " + base + "\r\n##0 0 share\r\n1.0.5 " + p5 + "\r\n1.0.6 " + p6 +
                           "\r\n");

  // Every package the updater may ask for: the two of the list and the micro
  // patch named as the updater names it (its base's url, a dot, the number).
  for (const std::string& url : {p5, p6, p6 + ".3"}) {
    SCOPED_TRACE(url);
    std::string local;
    ASSERT_TRUE(platform::fs::ReadWholeFile(dir_ / ("www" + url.substr(base.size())), local));
    Fetched package = Fetch(url);
    ASSERT_TRUE(package.ok) << package.error;
    EXPECT_EQ(package.body, local);

    // The task: torrent at the updater's task address, the seed beside it,
    // and the data at the CDN address the torrent names.
    const std::string task = config::TaskUrlForPatch(url, base);
    Fetched torrent = Fetch(task);
    ASSERT_TRUE(torrent.ok) << task << ": " << torrent.error;
    // Package data is mirrored below /burrow/ at the same relative path, and the torrent must name
    // that quoted address.
    const std::string cdn = base + "/burrow/tqm";
    EXPECT_NE(torrent.body.find("\"" + cdn + "\""), std::string::npos) << torrent.body;
    // The seed lies beside the task, named after the task's file name plus ".seed", and is
    // gzip-compressed XML that names the package file.
    const std::string http_base = task.substr(0, task.rfind('/'));
    Fetched seed = Fetch(http_base + "/" + config::UrlFileName(task) + ".seed");
    ASSERT_TRUE(seed.ok) << seed.error;
    const std::string seed_xml = Gunzip(seed.body);
    EXPECT_NE(seed_xml.find(config::UrlFileName(url)), std::string::npos) << seed_xml;
    Fetched data = Fetch(cdn + "/" + config::UrlFileName(url));
    ASSERT_TRUE(data.ok) << data.error;
    EXPECT_EQ(data.body, local);

    // Sharing hands the core the package address plus ".data".
    Fetched shared = Fetch(url + ".data");
    ASSERT_TRUE(shared.ok) << shared.error;
    // The .data address serves the same torrent bytes as the task address.
    EXPECT_EQ(shared.body, torrent.body);
  }

  // Each package is what the package builder makes for its version.
  const ToolRun listed =
      test::RunTool(dir_, {kBin + "/kestra-pack", "list", "--version", "1.0.6", "www/tqm/patch1.0.6.tq.3"});
  EXPECT_EQ(listed.code, 0) << listed.err;
}

TEST_F(KestraReleaseTest, KeepsWhatAHandWrittenListCarries) {
  // This list uses LF line ends, a #httpurl line, a ## line with other values, and entries on
  // another port.
  dir_.Write("www/lists/main.txt",
             "#bturl http://127.0.0.1:8\n#httpurl http://127.0.0.1:9/\n##1 120 w\n"
             "1.0.3 http://127.0.0.1:7/old/patch1.0.3.tq\n1.0.4 http://127.0.0.1:8/lists/patch1.0.4.tq\n");
  // --list is a path relative to the --www root.
  ToolRun r = Execute(dir_, Publish("1.0.5", "t1.0.4", "t1.0.5", "--list lists/main.txt"));
  ASSERT_EQ(r.code, 0) << r.err;
  // Every line is kept in order with CRLF line ends, the entry on port 7 included. The new entry
  // goes in the list's own directory under the #bturl address.
  EXPECT_EQ(dir_.Read("www/lists/main.txt"),
            "#bturl http://127.0.0.1:8\r\n#httpurl http://127.0.0.1:9/\r\n##1 120 w\r\n"
            "1.0.3 http://127.0.0.1:7/old/patch1.0.3.tq\r\n"
            "1.0.4 http://127.0.0.1:8/lists/patch1.0.4.tq\r\n"
            "1.0.5 http://127.0.0.1:8/lists/patch1.0.5.tq\r\n");
  EXPECT_TRUE(dir_.Exists("www/lists/patch1.0.5.tq"));
  // The burrow mirror follows the list's directory, lists/, for both the package and its .data
  // task.
  EXPECT_TRUE(dir_.Exists("www/burrow/lists/patch1.0.5.tq.data"));
  EXPECT_TRUE(dir_.Exists("www/burrow/lists/patch1.0.5.tq"));
  // The printed address is matched literally, character for character.
  EXPECT_NE(r.out.find("http://127.0.0.1:8/burrow//lists/patch1.0.5.tq.data"), std::string::npos)
      << r.out;
}

TEST_F(KestraReleaseTest, BadArgumentsExitTwoAndTouchNothing) {
  const std::string ok = "--www www --old t1.0.4 --new t1.0.5";
  // The cases pin these ranges: a version part of 256 and the version 0.0.0 are refused, --micro
  // needs a positive number, --countdown allows 0 to 600, --valid-days allows 0 to 3650 and only
  // with --key, and --sharing allows 0 to 2.
  const struct {
    std::string args;
    const char* message;
  } cases[] = {
      {"", "no command"},
      {"push " + ok + " --version 1.0.5", "unknown command"},
      {"publish " + ok, "--version is required"},
      {"publish --old t1.0.4 --new t1.0.5 --version 1.0.5", "--www is required"},
      {"publish " + ok + " --version 1.0", "is not X.Y.Z"},
      {"publish " + ok + " --version 1.256.0", "is not X.Y.Z"},
      {"publish " + ok + " --version 0.0.0", "is not X.Y.Z"},
      {"publish " + ok + " --version 1.0.5x", "is not X.Y.Z"},
      {"publish " + ok + " --version 1.0.5 --colour red", "unknown option --colour"},
      {"publish " + ok + " --version 1.0.5 --version 1.0.6", "given twice"},
      {"publish " + ok + " --version 1.0.5 --micro", "--micro needs a value"},
      {"publish " + ok + " --version 1.0.5 --micro 0", "--micro needs a number"},
      {"publish " + ok + " --version 1.0.5 --micro -2", "--micro needs a number"},
      {"publish " + ok + " --version 1.0.5 --list ../list.txt", "relative path inside ROOT"},
      {"publish " + ok + " --version 1.0.5 --list /etc/list.txt", "relative path inside ROOT"},
      {"publish " + ok + " --version 1.0.5 --url ftp://127.0.0.1", "is not an http://"},
      {"publish " + ok + " --version 1.0.5 --url http://", "is not an http://"},
      {"publish " + ok + " --version 1.0.5 --sharing 3", "--sharing is 0, 1 or 2"},
      {"publish " + ok + " --version 1.0.5 --countdown 99999", "--countdown needs seconds"},
      {"publish " + ok + " --version 1.0.5 --countdown 601", "--countdown needs seconds from 0 to 600"},
      {"publish " + ok + " --version 1.0.5 --block-size 12", "--block-size needs"},
      {"publish --www www --old nowhere --new t1.0.5 --version 1.0.5", "--old nowhere is not a directory"},
      {"publish --www nowhere --old t1.0.4 --new t1.0.5 --version 1.0.5", "--www nowhere is not a directory"},
      {"publish " + ok + " --version 1.0.5 --tracker 127.0.0.1", "is not IP:PORT"},
      {"publish " + ok + " --version 1.0.5 --key missing.key", "--key: cannot read the key missing.key"},
      {"publish " + ok + " --version 1.0.5 --key t1.0.4/vd.exe", "is no Ed25519 private key"},
      {"publish " + ok + " --version 1.0.5 --valid-days 3", "--valid-days needs --key"},
      {"publish " + ok + " --version 1.0.5 --valid-days 3651", "--valid-days needs days from 0 to 3650"},
      {"keygen", "keygen needs --out NAME"},
      {"keygen --out", "keygen needs --out NAME"},
      {"keygen --name studio", "keygen needs --out NAME"},
  };
  const std::vector<std::string> before = Tree(dir_.path());
  for (const auto& c : cases) {
    ToolRun r = Execute(dir_, c.args);
    // A usage error always exits 2, names its reason and prints the usage text.
    EXPECT_EQ(r.code, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << c.args;
    std::vector<std::string> after = Tree(dir_.path());
    // Entries whose names start with "run." are dropped from both sides; they are the only ones
    // allowed to change.
    std::erase_if(after, [](const std::string& n) { return n.starts_with("run."); });
    std::vector<std::string> expected = before;
    std::erase_if(expected, [](const std::string& n) { return n.starts_with("run."); });
    EXPECT_EQ(after, expected) << c.args;
  }
}

TEST_F(KestraReleaseTest, RefusalsLeaveTheServerAsItWas) {
  const std::string list = "#bturl http://127.0.0.1:8\r\n##0 0 share\r\n"
                           "1.0.5 http://127.0.0.1:8/tqm/patch1.0.5.tq\r\n";
  const struct {
    // Each case runs against a fresh www and must exit 1 with exactly one line, leaving www
    // untouched.
    const char* name;
    std::string list;  // empty: no list
    std::string args;
    const char* message;
  } cases[] = {
      {"new list without address", "", Publish("1.0.5", "t1.0.4", "t1.0.5"), "needs --url"},
      {"same version", list, Publish("1.0.5", "t1.0.4", "t1.0.5"), "is not newer than the list's last, 1.0.5"},
      {"older version", list, Publish("1.0.4", "t1.0.4", "t1.0.5"), "is not newer"},
      {"micro of an older version", list, Publish("1.0.4", "t1.0.4", "t1.0.5", "--micro 2"),
       "belongs to the list's last version (1.0.5)"},
      {"micro without a list", "", Publish("1.0.5", "t1.0.4", "t1.0.5", "--micro 2 --url http://127.0.0.1:8"),
       "last version (none)"},
      {"other address", list, Publish("1.0.6", "t1.0.5", "t1.0.6", "--url http://127.0.0.1:9"),
       "differs from the list's #bturl"},
      {"list without #bturl", "1.0.5 http://127.0.0.1:8/tqm/patch1.0.5.tq\r\n",
       Publish("1.0.6", "t1.0.5", "t1.0.6"), "names no #bturl"},
      {"micro base elsewhere", "#bturl http://127.0.0.1:8 1.0.5 http://127.0.0.1:7/patch1.0.5.tq",
       Publish("1.0.5", "t1.0.5", "t1.0.6", "--micro 1"), "is not on this server"},
      {"binary list", std::string("1.0.5 x\0\xff", 9), Publish("1.0.6", "t1.0.5", "t1.0.6"), "NUL"},
      {"huge list", std::string(kMaxPatchListBytes + 1, '#'), Publish("1.0.6", "t1.0.5", "t1.0.6"),
       "cannot read the patch list"},
      {"list ending in half a pair", list + "1.0.5", Publish("1.0.6", "t1.0.5", "t1.0.6"),
       "lacks a word"},
      // A tree whose update.ini says something else than the publication.
      {"tree of another version", list, Publish("1.0.6", "t1.0.5", "t1.0.5"),
       "t1.0.5/update.ini says Version=1.0.5, but --version is 1.0.6"},
      {"micro number without --micro", list, Publish("1.0.6", "t1.0.5", "t1.0.6s2"),
       "t1.0.6s2/update.ini says SubVersion=2, but a publish without --micro builds no micro patch"},
      {"another micro number", list, Publish("1.0.5", "t1.0.5", "t1.0.5s2", "--micro 3"),
       "t1.0.5s2/update.ini says SubVersion=2, but --micro is 3"},
  };
  // The second file spells the key "subversion" and puts it first, yet the expected message says
  // SubVersion=2, so the key is matched without regard to case or position.
  dir_.Write("t1.0.6s2/update.ini", "[Setting]\r\nVersion=1.0.6\r\nSubVersion=2\r\n");
  dir_.Write("t1.0.5s2/update.ini", "[Setting]\r\nsubversion=2\r\nVersion=1.0.5\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // www is rebuilt for each case, so one case's list never becomes the next case's starting
    // state.
    platform::fs::RemoveTree(dir_ / "www");
    platform::fs::MakeDirectories(dir_ / "www");
    if (!c.list.empty()) dir_.Write("www/tqm/btpatch_list6.txt", c.list);
    const std::vector<std::string> before = Tree(dir_ / "www");
    ToolRun r = Execute(dir_, c.args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The whole refusal must fit on one line of stderr.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "not one line: " << r.err;
    EXPECT_EQ(Tree(dir_ / "www"), before);
  }
}

// The package carries update.ini as the publication says it (Version, and
// SubVersion set for a micro patch, so that the next run can roll the micro
// patch back), every other byte of it as the studio wrote it; the
// studio's tree is never touched.
TEST_F(KestraReleaseTest, ThePackageSaysTheVersionAndMicroPatchOfThePublication) {
  // GBK: a comment "; 更新" and the name "新资料片".
  const std::string rest = "[HdExp]\r\n; \xb8\xfc\xd0\xc2\r\nExpCheckName=\xd0\xc2\xd7\xca\xc1\xcf\xc6\xac\r\n";
  // The GBK bytes in rest must come through untouched. Each case gives the tree's update.ini, the
  // micro number (0 for none) and the update.ini expected after applying the package. A missing
  // SubVersion is added after Version, -1 is rewritten in place (to 4 in the third case), and a
  // missing Version line is added at the end of [Setting].
  const struct {
    const char* name;
    std::string ini;       // update.ini of the new tree
    int micro;
    std::string packaged;  // update.ini after the package
  } cases[] = {
      {"micro patch, update.ini unchanged", "[Setting]\r\nVersion=1.0.5\r\n" + rest, 2,
       "[Setting]\r\nVersion=1.0.5\r\nSubVersion=2\r\n" + rest},
      {"micro patch, its number said", "[Setting]\r\nVersion=1.0.5\r\nSubVersion=2\r\n" + rest, 2,
       "[Setting]\r\nVersion=1.0.5\r\nSubVersion=2\r\n" + rest},
      {"micro patch over -1", "[Setting]\r\nSubVersion=-1\r\nVersion=1.0.5\r\n" + rest, 4,
       "[Setting]\r\nSubVersion=4\r\nVersion=1.0.5\r\n" + rest},
      // 0 and -1 already say "no micro patch" and stay as the tree has them:
      // the next package's edits of update.ini are made against these bytes.
      {"version, SubVersion 0", "[Setting]\r\nVersion=1.0.5\r\nSubVersion=0\r\n" + rest, 0,
       "[Setting]\r\nVersion=1.0.5\r\nSubVersion=0\r\n" + rest},
      {"version, SubVersion -1", "[Setting]\r\nSubVersion=-1\r\nVersion=1.0.5\r\n" + rest, 0,
       "[Setting]\r\nSubVersion=-1\r\nVersion=1.0.5\r\n" + rest},
      {"version, no Version said", "[Setting]\r\nUpdateURL=http://127.0.0.1:8/l.txt\r\n" + rest, 0,
       "[Setting]\r\nUpdateURL=http://127.0.0.1:8/l.txt\r\nVersion=1.0.5\r\n" + rest},
  };
  namespace sfs = std::filesystem;
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own root and tree. Otherwise an earlier case's 1.0.5 would already be the
    // list's last version, and a second 1.0.5 publish would be refused as not newer.
    const std::string www = "www" + std::to_string(++serial);
    const std::string tree = "new" + std::to_string(serial);
    sfs::copy(dir_ / "t1.0.5", dir_ / tree, sfs::copy_options::recursive);
    dir_.Write(tree + "/update.ini", c.ini);
    dir_.Write(tree + "/data/fix.txt", "the fix");
    const std::vector<std::string> studio_tree = Tree(dir_ / tree);
    // The file's identity is recorded as well as its bytes, so replacing update.ini with an equal
    // copy would fail the test too.
    const auto studio_ini = platform::fs::IdentityOf(dir_ / (tree + "/update.ini"));
    platform::fs::MakeDirectories(dir_ / www);
    const std::string url = " --url http://127.0.0.1:8";
    std::string base = "t1.0.4";
    // A micro patch must belong to the list's last version, so 1.0.5 is published first from
    // t1.0.4. The micro patch is then built against t1.0.5, without --url, because the list
    // already has its address.
    if (c.micro > 0) {
      ToolRun r = Execute(dir_, "publish --www " + www + " --old t1.0.4 --new t1.0.5 --version 1.0.5" + url);
      ASSERT_EQ(r.code, 0) << r.err;
      base = "t1.0.5";
    }
    const std::string micro = c.micro > 0 ? " --micro " + std::to_string(c.micro) : "";
    ToolRun r = Execute(dir_, "publish --www " + www + " --old " + base + " --new " + tree + " --version 1.0.5" +
                                  micro + (c.micro > 0 ? "" : url));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Tree(dir_ / tree), studio_tree);
    EXPECT_EQ(platform::fs::IdentityOf(dir_ / (tree + "/update.ini")), studio_ini);
    EXPECT_EQ(dir_.Read(tree + "/update.ini"), c.ini);

    // Applied to the tree it was made from, the package gives the new tree
    // with update.ini as published.
    const std::string check = "check" + std::to_string(serial);
    sfs::copy(dir_ / base, dir_ / check, sfs::copy_options::recursive);
    // A micro package is named after its base package plus "." and the micro number.
    const std::string package = www + "/tqm/patch1.0.5.tq" + (c.micro > 0 ? "." + std::to_string(c.micro) : "");
    // The package is applied to a fresh copy of the tree it was built from, with KESTRA_UI=script
    // in the environment.
    const ToolRun applied = test::RunTool(dir_,
                                          {kBin + "/kestra-pack", "apply", "--root", check, "--flags", "0",
                                           "--log-dir", "log" + std::to_string(serial), "--version", "1.0.5", package},
                                          {"KESTRA_UI=script"});
    ASSERT_EQ(applied.code, 0) << applied.out << applied.err;
    EXPECT_EQ(dir_.Read(check + "/update.ini"), c.packaged);
    EXPECT_EQ(dir_.Read(check + "/data/fix.txt"), "the fix");
  }
}

TEST_F(KestraReleaseTest, ABuilderThatFailsLeavesNothingBehind) {
  // A file the package builder cannot read: its message, then ours.
  dir_.Write("www/tqm/btpatch_list6.txt", "#bturl http://127.0.0.1:8\r\n##0 0 share\r\n");
  // A symlink to a missing target in the new tree is a file the builder cannot read.
  std::filesystem::create_symlink("/nonexistent/file", dir_ / "t1.0.5/broken");
  const std::vector<std::string> before = Tree(dir_ / "www");
  ToolRun r = Execute(dir_, Publish("1.0.5", "t1.0.4", "t1.0.5"));
  EXPECT_EQ(r.code, 1);
  // The builder's own message comes first, then kestra-release's; the existing list and everything
  // else in www stay as they were.
  EXPECT_NE(r.err.find("kestra-pack: cannot read"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kestra-pack make failed"), std::string::npos) << r.err;
  EXPECT_EQ(Tree(dir_ / "www"), before);
}

TEST_F(KestraReleaseTest, KeygenWritesAPairAndNeverOverwrites) {
  namespace sfs = std::filesystem;
  ToolRun r = Execute(dir_, "keygen --out studio");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string private_pem = dir_.Read("studio.key");
  const std::string public_pem = dir_.Read("studio.pub");
  std::optional<signing::PrivateKey> key = signing::PrivateKey::FromPem(private_pem);
  std::optional<signing::PublicKey> pub = signing::PublicKey::FromPem(public_pem);
  ASSERT_TRUE(key && pub);
  // The private key's public half must be the key in studio.pub, and its fingerprint must be
  // printed.
  EXPECT_EQ(key->Public().raw(), pub->raw());
  EXPECT_NE(r.out.find(pub->Fingerprint()), std::string::npos) << r.out;
  // The private key file must be readable and writable by its owner only.
  EXPECT_EQ(sfs::status(dir_ / "studio.key").permissions() & sfs::perms::all,
            sfs::perms::owner_read | sfs::perms::owner_write);

  // Either file already there: refused, nothing written or changed.
  dir_.Write("half.pub", "someone's key");
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> kept;
    const char* absent;
  } cases[] = {
      {"studio", {{"studio.key", private_pem}, {"studio.pub", public_pem}}, nullptr},
      {"half", {{"half.pub", "someone's key"}}, "half.key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r = Execute(dir_, std::string("keygen --out ") + c.name);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
    for (const auto& [file, content] : c.kept) EXPECT_EQ(dir_.Read(file), content) << file;
    if (c.absent != nullptr) {
      EXPECT_FALSE(dir_.Exists(c.absent));
    }
  }
}

// What the manifest beside the list says, read as the updater fetches it.
signing::ReleaseManifest ServedManifest(const std::string& list_url, const signing::PublicKey& key,
                                        std::string& list_body) {
  Fetched list = Fetch(list_url);
  Fetched sig = Fetch(list_url + ".sig");
  EXPECT_TRUE(list.ok && sig.ok) << list.error << sig.error;
  list_body = list.body;
  signing::ManifestRead read = signing::ReadManifest(sig.body);
  EXPECT_TRUE(read.ok()) << signing::ManifestErrorText(read.error) << "\n" << sig.body;
  EXPECT_TRUE(read.SignedBy(key));
  return read.manifest;
}

TEST_F(KestraReleaseTest, SignedPublicationsNameEveryPackageAndTheList) {
  test::NginxServer server(dir_ / "www");
  const std::string base = server.Url("");
  const std::string list_url = base + "/tqm/btpatch_list6.txt";
  ASSERT_EQ(Execute(dir_, "keygen --out studio").code, 0);
  const signing::PublicKey key = *signing::PublicKey::FromPem(dir_.Read("studio.pub"));
  // Manifest times are in milliseconds, so one day is 86,400,000.
  constexpr std::int64_t kDay = 24ll * 3600 * 1000;

  struct Step {
    std::string args;
    std::vector<std::string> files;  // what the manifest names afterwards
    std::int64_t valid_ms;
    std::string task;  // the task published, whose torrent is signed too
  };
  const std::vector<Step> steps = {
      {Publish("1.0.5", "t1.0.4", "t1.0.5", "--url " + base + " --key studio.key"), {"/tqm/patch1.0.5.tq"}, 30 * kDay,
       "tqm/patch1.0.5.tq.data"},
      {Publish("1.0.6", "t1.0.5", "t1.0.6", "--key studio.key --valid-days 2"),
       {"/tqm/patch1.0.5.tq", "/tqm/patch1.0.6.tq"}, 2 * kDay, "tqm/patch1.0.6.tq.data"},
      {Publish("1.0.6", "t1.0.6", "t1.0.6m3", "--micro 3 --key studio.key --valid-days 0"),
       {"/tqm/patch1.0.5.tq", "/tqm/patch1.0.6.tq", "/tqm/patch1.0.6.tq.3"}, 0, "tqm/patch1.0.6.tq.3.data"},
  };
  std::int64_t last_published = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args);
    ToolRun r = Execute(dir_, step.args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("signed  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(key.Fingerprint()), std::string::npos) << r.out;
    std::string list_body;
    const signing::ReleaseManifest m = ServedManifest(list_url, key, list_body);
    EXPECT_EQ(m.path, "/tqm/btpatch_list6.txt");
    EXPECT_EQ(m.size, list_body.size());
    EXPECT_EQ(m.sha256, signing::Sha256(list_body));
    // published_ms never goes back from one publication to the next.
    EXPECT_GE(m.published_ms, last_published);
    EXPECT_EQ(m.expires_ms - m.published_ms, step.valid_ms);
    last_published = m.published_ms;
    std::vector<std::string> named;
    for (const signing::ManifestFile& f : m.files) {
      named.push_back(f.path);
      // Each file the manifest names is fetched from its path and must match the recorded size and
      // SHA-256.
      Fetched package = Fetch(base + f.path);
      ASSERT_TRUE(package.ok) << f.path;
      EXPECT_EQ(f.size, package.body.size()) << f.path;
      EXPECT_EQ(f.sha256, signing::Sha256(package.body)) << f.path;
    }
    // Names are sorted before comparing, so only the set of files is asserted, not their order in
    // the manifest.
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, step.files);
    // The task, where downloads and sharing fetch it, each with a manifest
    // of its own address.
    for (const std::string& path : {"/burrow/" + step.task, "/" + step.task}) {
      Fetched torrent = Fetch(base + path);
      Fetched sig = Fetch(base + path + ".sig");
      ASSERT_TRUE(torrent.ok && sig.ok) << path;
      EXPECT_EQ(signing::CheckDocument({key}, sig.body, path, torrent.body), signing::DocumentTrust::Ok) << path;
    }
  }
}

TEST_F(KestraReleaseTest, AListNamingAPackageElsewhereIsNotSigned) {
  ASSERT_EQ(Execute(dir_, "keygen --out studio").code, 0);
  // The list names 1.0.4 on port 7 while #bturl says port 8. Without --key such an entry is kept,
  // as above, but a signed publication is refused.
  dir_.Write("www/tqm/btpatch_list6.txt",
             "#bturl http://127.0.0.1:8\r\n##0 0 share\r\n1.0.4 http://127.0.0.1:7/tqm/patch1.0.4.tq\r\n");
  const std::vector<std::string> before = Tree(dir_ / "www");
  ToolRun r = Execute(dir_, Publish("1.0.5", "t1.0.4", "t1.0.5", "--key studio.key"));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is not on this server"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot be signed"), std::string::npos) << r.err;
  EXPECT_EQ(Tree(dir_ / "www"), before);
}

// A root served below a path: every manifest names the path a client asks
// for, as the updater and the core compute it from the addresses they use.
TEST_F(KestraReleaseTest, ARootServedBelowAPathIsSignedForTheAddressesClientsUse) {
  // The server serves site, and the root lies at site/rel, so every address clients use begins
  // with /rel.
  platform::fs::MakeDirectories(dir_ / "site/rel");
  test::NginxServer server(dir_ / "site");
  const std::string base = server.Url("/rel");
  ASSERT_EQ(Execute(dir_, "keygen --out studio").code, 0);
  const signing::PublicKey key = *signing::PublicKey::FromPem(dir_.Read("studio.pub"));
  // The second publish has no --url and takes the address, /rel included, from the list.
  for (const std::string& args : {"publish --www site/rel --old t1.0.4 --new t1.0.5 --version 1.0.5 --block-size 4096 "
                                  "--key studio.key --url " + base,
                                  std::string("publish --www site/rel --old t1.0.5 --new t1.0.6 --version 1.0.6 "
                                              "--block-size 4096 --key studio.key")}) {
    ToolRun r = Execute(dir_, args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const std::string list_url = base + "/tqm/btpatch_list6.txt";
  Fetched list = Fetch(list_url);
  Fetched sig = Fetch(list_url + ".sig");
  ASSERT_TRUE(list.ok && sig.ok) << list.error << sig.error;
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  const signing::TimeWindow window{now_ms, 0};
  // ServerPath gives the path part of the address, such as /rel/tqm/btpatch_list6.txt, and that is
  // the path the manifest must name. The check is given the current time.
  signing::ManifestCheck check = signing::CheckManifest({key}, sig.body, signing::ServerPath(list_url), &window);
  ASSERT_EQ(check.trust, signing::DocumentTrust::Ok) << signing::DocumentTrustText(check.trust) << "\n" << sig.body;
  EXPECT_TRUE(signing::NamesBytes(check.manifest, list.body));
  for (const char* version : {"1.0.5", "1.0.6"}) {
    const std::string package = base + "/tqm/patch" + version + ".tq";
    SCOPED_TRACE(package);
    const signing::ManifestFile* named = check.manifest.Find(signing::ServerPath(package));
    ASSERT_NE(named, nullptr);
    Fetched bytes = Fetch(package);
    ASSERT_TRUE(bytes.ok) << bytes.error;
    EXPECT_EQ(named->sha256, signing::Sha256(bytes.body));
    // The task where a download and where sharing fetch it.
    for (const std::string& task : {config::TaskUrlForPatch(package, base), package + ".data"}) {
      Fetched torrent = Fetch(task);
      Fetched task_sig = Fetch(task + ".sig");
      ASSERT_TRUE(torrent.ok && task_sig.ok) << task;
      EXPECT_EQ(signing::CheckDocument({key}, task_sig.body, signing::ServerPath(task), torrent.body),
                signing::DocumentTrust::Ok)
          << task;
    }
  }
  // A file signed on its own takes the root's address from the list.
  dir_.Write("site/rel/packs/setup.exe", "installer");
  // The file's signature is written beside it as .sig and names /rel/packs/setup.exe, although the
  // file lies at packs/setup.exe in the root.
  ToolRun r = Execute(dir_, "sign --www site/rel --file packs/setup.exe --key studio.key");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(signing::CheckDocument({key}, dir_.Read("site/rel/packs/setup.exe.sig"), "/rel/packs/setup.exe",
                                   "installer"),
            signing::DocumentTrust::Ok);
}

// Counts newline characters, so a refusal printed as one line gives 1.
std::size_t Lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The self-check reads the root back as the updater and the core do: a
// root that would be refused is not published, and the root stays as it
// was.
TEST_F(KestraReleaseTest, TheSelfCheckRefusesATamperedRootWithOneLine) {
  ASSERT_EQ(Execute(dir_, "keygen --out studio").code, 0);
  const signing::PrivateKey key = *signing::PrivateKey::FromPem(dir_.Read("studio.key"));
  const struct {
    const char* name;
    std::function<void()> tamper;  // after 1.0.5 was published signed
    const char* message;
  } cases[] = {
      {"a package changed on the server since it was signed",
       [&] {
         std::string package = dir_.Read("www/tqm/patch1.0.5.tq");
         package[package.size() / 2] ^= 0x20;
         dir_.Write("www/tqm/patch1.0.5.tq", package);
       },
       "patch1.0.5.tq is refused: its bytes are not the signed ones"},
      {"a manifest naming other bytes, signed with the key",
       [&] {
         signing::ManifestRead read = signing::ReadManifest(dir_.Read("www/tqm/btpatch_list6.txt.sig"));
         ASSERT_TRUE(read.ok());
         // The manifest is re-signed with the real key after its first hash is changed. The
         // signature stays valid, so the self-check must compare bytes against hashes, not only
         // check signatures.
         read.manifest.files.at(0).sha256[0] ^= 1;
         dir_.Write("www/tqm/btpatch_list6.txt.sig", signing::SignedManifest(read.manifest, key));
       },
       "patch1.0.5.tq is refused: its bytes are not the signed ones"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fs::RemoveTree(dir_ / "www");
    platform::fs::MakeDirectories(dir_ / "www");
    // Each case starts from a fresh root with a signed 1.0.5, then tampers with it.
    ASSERT_EQ(Execute(dir_, Publish("1.0.5", "t1.0.4", "t1.0.5", "--url http://127.0.0.1:8 --key studio.key")).code, 0);
    c.tamper();
    const std::vector<std::string> before = Tree(dir_ / "www");
    // The next signed publish must refuse in one line that mentions the self-check and the
    // package, leaving the tampered root as it is.
    ToolRun r = Execute(dir_, Publish("1.0.6", "t1.0.5", "t1.0.6", "--key studio.key"));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(Lines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("self-check"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Tree(dir_ / "www"), before);
  }
}

// What the manifest of the root's list says, read from the root.
signing::ReleaseManifest ListManifest(const test::TempDir& dir) {
  signing::ManifestRead read = signing::ReadManifest(dir.Read("www/tqm/btpatch_list6.txt.sig"));
  EXPECT_TRUE(read.ok()) << signing::ManifestErrorText(read.error);
  return read.manifest;
}

TEST_F(KestraReleaseTest, RefreshSignsTheListAgainWithANewExpiry) {
  constexpr std::int64_t kDay = 24ll * 3600 * 1000;
  ASSERT_EQ(Execute(dir_, "keygen --out studio").code, 0);
  ASSERT_EQ(Execute(dir_, "keygen --out stranger").code, 0);
  // The address includes /rel, so the manifest's path below must include it as well, even though
  // www itself has no rel directory.
  ASSERT_EQ(Execute(dir_, Publish("1.0.5", "t1.0.4", "t1.0.5",
                                  "--url http://127.0.0.1:8/rel --key studio.key --valid-days 0"))
                .code,
            0);
  const signing::ReleaseManifest first = ListManifest(dir_);
  const std::string list = dir_.Read("www/tqm/btpatch_list6.txt");
  const std::vector<std::string> tree = Tree(dir_ / "www");

  ToolRun r = Execute(dir_, "refresh --www www --key studio.key --valid-days 2");
  ASSERT_EQ(r.code, 0) << r.err;
  const signing::ReleaseManifest refreshed = ListManifest(dir_);
  EXPECT_EQ(refreshed.expires_ms - refreshed.published_ms, 2 * kDay);
  EXPECT_GE(refreshed.published_ms, first.published_ms);
  EXPECT_EQ(refreshed.path, "/rel/tqm/btpatch_list6.txt");
  // Only the times may change: the list's size and hash and the files the manifest names stay the
  // same.
  EXPECT_EQ(refreshed.size, first.size);
  EXPECT_EQ(refreshed.sha256, first.sha256);
  ASSERT_EQ(refreshed.files.size(), first.files.size());
  EXPECT_EQ(refreshed.files[0].path, first.files[0].path);
  EXPECT_EQ(refreshed.files[0].sha256, first.files[0].sha256);
  // Nothing else of the root changed.
  std::vector<std::string> now = Tree(dir_ / "www");
  auto without_sig = [](std::vector<std::string> names) {
    // Snapshot entries are "path size hash", so the prefix match drops the .sig entry whatever its
    // size.
    std::erase_if(names, [](const std::string& n) { return n.starts_with("tqm/btpatch_list6.txt.sig"); });
    return names;
  };
  EXPECT_EQ(without_sig(now), without_sig(tree));
  EXPECT_EQ(dir_.Read("www/tqm/btpatch_list6.txt"), list);

  // Refused, each with one line, the manifest left as it was.
  const std::string good_sig = dir_.Read("www/tqm/btpatch_list6.txt.sig");
  const struct {
    const char* name;
    std::function<void()> change;
    std::string args;
    const char* message;
    int code;
  } cases[] = {
      {"another key", [] {}, "refresh --www www --key stranger.key", "is not signed by this key", 1},
      {"the list changed since",
       [&] { dir_.Write("www/tqm/btpatch_list6.txt", list + "1.0.9 http://127.0.0.1:8/rel/tqm/patch1.0.9.tq\r\n"); },
       "refresh --www www --key studio.key", "changed since it was signed", 1},
      {"a package changed on the server",
       [&] { dir_.Write("www/tqm/patch1.0.5.tq", dir_.Read("www/tqm/patch1.0.5.tq") + "x"); },
       "refresh --www www --key studio.key", "self-check: ", 1},
      {"no manifest", [&] { platform::fs::RemoveFile(dir_ / "www/tqm/btpatch_list6.txt.sig"); },
       "refresh --www www --key studio.key", "publish --key", 1},
      {"no key", [] {}, "refresh --www www", "--key is required", 2},
      {"too long", [] {}, "refresh --www www --key studio.key --valid-days 9999", "--valid-days needs days", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The package is saved before the change so it can be restored afterwards.
    const std::string package = dir_.Read("www/tqm/patch1.0.5.tq");
    c.change();
    const std::string sig_before = dir_.Read("www/tqm/btpatch_list6.txt.sig");
    r = Execute(dir_, c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.code == 1) {
      EXPECT_EQ(Lines(r.err), 1u) << r.err;
    }
    // Whatever the reason, a refused refresh leaves the .sig file byte for byte as it was.
    EXPECT_EQ(dir_.Read("www/tqm/btpatch_list6.txt.sig"), sig_before);
    // The list, signature and package are restored, so each case starts from the good signed root.
    dir_.Write("www/tqm/btpatch_list6.txt", list);
    dir_.Write("www/tqm/btpatch_list6.txt.sig", good_sig);
    dir_.Write("www/tqm/patch1.0.5.tq", package);
  }
}

}  // namespace
}  // namespace kestra::release

namespace kestra::release {
namespace {

// A pack installer lands where the updater looks for it: at its ExpUrl, its
// task at TaskUrlForPack with the data the torrent names, and with a key the
// manifests of both, for the paths the updater and the core ask for.
TEST_F(KestraReleaseTest, APackInstallerIsServedWhereTheUpdaterLooksForIt) {
  test::NginxServer server(dir_ / "www");
  const std::string base = server.Url("");
  ASSERT_EQ(Execute(dir_, "keygen --out studio").code, 0);
  const signing::PublicKey key = *signing::PublicKey::FromPem(dir_.Read("studio.pub"));
  dir_.Write("setup-hd.exe", "the installer, version 1");

  // Before the root has a list, and once the list names the root's address.
  ToolRun r = Execute(dir_, "pack --www www --installer setup-hd.exe --url " + base + "/packs/setup-hd.exe");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(Execute(dir_, Publish("1.0.5", "t1.0.4", "t1.0.5", "--url " + base)).code, 0);
  dir_.Write("setup-hd.exe", "the installer, version 2");
  // The second pack replaces the first installer, this time signed and with a block size.
  r = Execute(dir_, "pack --www www --installer setup-hd.exe --url " + base +
                        "/packs/setup-hd.exe --key studio.key --block-size 4096");
  ASSERT_EQ(r.code, 0) << r.err;

  const std::string url = base + "/packs/setup-hd.exe";
  Fetched installer = Fetch(url);
  ASSERT_TRUE(installer.ok) << installer.error;
  EXPECT_EQ(installer.body, "the installer, version 2");
  // The task address comes from the updater's own TaskUrlForPack.
  const std::string task = config::TaskUrlForPack(url);
  Fetched torrent = Fetch(task);
  ASSERT_TRUE(torrent.ok) << task << ": " << torrent.error;
  // Unlike patches, whose mirror sits at /burrow/ below the root, a pack's data lies in a burrow
  // directory beside the installer.
  const std::string cdn = base + "/packs/burrow";
  EXPECT_NE(torrent.body.find("\"" + cdn + "\""), std::string::npos) << torrent.body;
  Fetched data = Fetch(cdn + "/setup-hd.exe");
  ASSERT_TRUE(data.ok) << data.error;
  EXPECT_EQ(data.body, installer.body);
  Fetched seed = Fetch(task + ".seed");
  ASSERT_TRUE(seed.ok) << seed.error;
  EXPECT_NE(Gunzip(seed.body).find("setup-hd.exe"), std::string::npos);
  // The installer and its torrent each have a .sig naming the path a client asks for.
  for (const auto& [address, body] : {std::pair{url, installer.body}, std::pair{task, torrent.body}}) {
    Fetched sig = Fetch(address + ".sig");
    ASSERT_TRUE(sig.ok) << address << ": " << sig.error;
    EXPECT_EQ(signing::CheckDocument({key}, sig.body, signing::ServerPath(address), body), signing::DocumentTrust::Ok)
        << address;
  }
  EXPECT_NE(r.out.find(task), std::string::npos) << r.out;
  // Nothing of the staging is left in the root.
  for (const std::string& name : Tree(dir_ / "www")) EXPECT_EQ(name.find(".kestra-release"), std::string::npos) << name;

  const struct {
    // Missing --installer and a non-http address are usage errors (2). A missing installer file,
    // an address outside the list's root, an address naming a directory, and one climbing out with
    // .. are refusals (1).
    std::string args;
    int code;
    std::string message;
  } refused[] = {
      {"pack --www www --url " + url, 2, "--installer is required"},
      {"pack --www www --installer setup-hd.exe --url ftp://127.0.0.1/setup.exe", 2, "is not an http://"},
      {"pack --www www --installer missing.exe --url " + url, 1, "--installer missing.exe is not a file"},
      {"pack --www www --installer setup-hd.exe --url http://127.0.0.1:9/packs/setup-hd.exe", 1,
       "is not below " + base + ", where the list says ROOT is served"},
      {"pack --www www --installer setup-hd.exe --url " + base + "/packs/", 1, "names no file below"},
      {"pack --www www --installer setup-hd.exe --url " + base + "/../setup-hd.exe", 1, "names no file below"},
  };
  const std::vector<std::string> before = Tree(dir_ / "www");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    r = Execute(dir_, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // No refusal may change the root.
    EXPECT_EQ(Tree(dir_ / "www"), before);
  }
}

}  // namespace
}  // namespace kestra::release
