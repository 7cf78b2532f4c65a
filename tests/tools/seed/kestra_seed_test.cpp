// kestra-seed as the release engineers run it: make, then list; bad
// arguments; files the seed cannot describe.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "downloader/net/http_server_manager.h"
#include "downloader/storage/seed_file.h"
#include "downloader/storage/seed_limits.h"
#include "downloader/storage/torrent.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"
#include "tests/support/tool_run.h"

namespace {

namespace fs = platform::fs;
using kestra::test::Content;
using kestra::test::TempDir;

// The tool is run from the build's binary directory and not looked up on the PATH.
const std::string kTool = std::string(KESTRA_BIN_DIR) + "/kestra-seed";

using kestra::test::ToolRun;

// The tool with arguments split at blanks (double quotes group), as a
// release engineer would type them; no shell runs.
ToolRun Execute(const TempDir& dir, const std::string& arguments) {
  // The string is split at blanks, and double quotes hold a part together. This lets a case pass a
  // URL with angle brackets, which a shell would have read as redirections.
  std::vector<std::string> argv = platform::process::SplitCommandLine(arguments);
  argv.insert(argv.begin(), kTool);
  return kestra::test::RunTool(dir, argv);
}

// getline drops each newline, and a final newline adds no empty last element, so the result
// compares cleanly with a list of expected lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(KestraSeedTest, MakeLaysOutOneServerRootAndListDescribesIt) {
  TempDir dir;
  // With --block-size 4096, the 10000 bytes of a become blocks of 4096, 4096 and 1808, while the
  // 4096 bytes of b fill exactly one block.
  const std::string a = Content(10000, 1), b = Content(4096, 2);
  dir.Write("files/a.bin", a);
  dir.Write("files/data/b.dat", b);
  // An empty file must still be listed, with no blocks.
  dir.Write("files/zero", "");
  // A trailing <7> on a --cdn URL is a factor: the torrent stores the URL without it and with
  // factor 7. A URL with no such suffix gets factor 0, as the check below shows.
  const ToolRun make = Execute(dir,
                               "make --files files --block-size 4096 --out root/burrow/tqm/patch "
                               "--torrent p1.tq.data --cdn \"http://127.0.0.1:8080/x<7>\" --cdn http://127.0.0.1:8081/y "
                               "--tracker 127.0.0.1:7000 --config cfg/server.ini --delete old/x.dll");
  ASSERT_EQ(make.code, 0) << make.err;

  // The files sit below BASEDIR at their relative paths, beside the torrent and the seed.
  const std::string base = "root/burrow/tqm/patch/";
  // The --out directory is BASEDIR, and each file is copied there under its path relative to
  // --files.
  EXPECT_EQ(dir.Read(base + "a.bin"), a);
  EXPECT_EQ(dir.Read(base + "data/b.dat"), b);
  EXPECT_TRUE(dir.Exists(base + "zero"));
  const std::optional<zelt::TorrentInfo> torrent = zelt::ParseTorrent(dir.Read(base + "p1.tq.data"));
  ASSERT_TRUE(torrent.has_value());
  // The seed is named after the torrent with .seed added. The torrent records its size and MD5, so
  // a changed seed can be caught.
  EXPECT_EQ(torrent->seed.name, "p1.tq.data.seed");
  const std::string seed_bytes = dir.Read(base + "p1.tq.data.seed");
  EXPECT_EQ(torrent->seed.size, seed_bytes.size());
  EXPECT_EQ(torrent->seed.md5, zelt::Md5Of(seed_bytes));
  // The total is 10000 + 4096 + 0 = 14096.
  EXPECT_EQ(torrent->totalSize, 14096u);
  EXPECT_EQ(torrent->cdnList, (std::vector<zelt::TorrentCdn>{{"http://127.0.0.1:8080/x", 7}, {"http://127.0.0.1:8081/y", 0}}));
  EXPECT_EQ(torrent->trackers, (std::vector<zelt::TorrentTracker>{{"127.0.0.1", 7000}}));
  EXPECT_EQ(torrent->defaultConfigFile, "cfg/server.ini");

  // The seed the core reads: every block's digest is the digest of those bytes.
  const std::optional<zelt::SeedDocument> seed = zelt::ReadSeedFile(dir / (base + "p1.tq.data.seed"));
  ASSERT_TRUE(seed.has_value());
  // The empty file counts among the three entries.
  ASSERT_EQ(seed->files.size(), 3u);
  EXPECT_EQ(seed->delete_list, (std::vector<std::string>{"old/x.dll"}));
  for (const zelt::FileEntry& file : seed->files) {
    const std::string data = dir.Read(base + file.name);
    EXPECT_EQ(file.size, data.size()) << file.name;
    EXPECT_EQ(file.md5, zelt::Md5Of(data)) << file.name;
    for (const zelt::PartEntry& part : file.parts) {
      // Each part's digest must match the bytes from part.start over part.length, so the block
      // boundaries are checked as well as the whole-file digest.
      EXPECT_EQ(part.md5, zelt::Md5Of(std::string_view(data).substr(part.start, part.length))) << file.name;
    }
  }
  // The entries come in the order a.bin, data/b.dat, zero. The last block of a holds 10000 - 8192
  // = 1808 bytes.
  EXPECT_EQ(seed->files[0].name, "a.bin");
  EXPECT_EQ(seed->files[0].parts.size(), 3u);
  EXPECT_EQ(seed->files[0].parts[2].length, 10000u - 8192u);
  EXPECT_EQ(seed->files[1].name, "data/b.dat");
  EXPECT_EQ(seed->files[1].parts.size(), 1u);
  EXPECT_TRUE(seed->files[2].parts.empty());

  // list reads the torrent and its seed and prints one fact per line.
  const ToolRun list = Execute(dir, "list " + base + "p1.tq.data");
  ASSERT_EQ(list.code, 0) << list.err;
  const std::vector<std::string> lines = Lines(list.out);
  // The seed line ends in ok when its size and digest match the torrent. Files are numbered from 1
  // and give size, digest and name. Their blocks are indented and numbered from 0, with start,
  // length and digest.
  const std::vector<std::string> expected = {
      "torrent " + base + "p1.tq.data",
      "http http://127.0.0.1:8080/x 7",
      "http http://127.0.0.1:8081/y 0",
      "tracker 127.0.0.1:7000",
      "config cfg/server.ini",
      "total 14096",
      "seed p1.tq.data.seed " + std::to_string(seed_bytes.size()) + " " + zelt::Md5Text(zelt::Md5Of(seed_bytes)) + " ok",
      "file 1 10000 " + zelt::Md5Text(zelt::Md5Of(a)) + " a.bin",
      "  block 0 0 4096 " + zelt::Md5Text(zelt::Md5Of(a.substr(0, 4096))),
      "  block 1 4096 4096 " + zelt::Md5Text(zelt::Md5Of(a.substr(4096, 4096))),
      "  block 2 8192 1808 " + zelt::Md5Text(zelt::Md5Of(a.substr(8192))),
      "file 2 4096 " + zelt::Md5Text(zelt::Md5Of(b)) + " data/b.dat",
      "  block 0 0 4096 " + zelt::Md5Text(zelt::Md5Of(b)),
      "file 3 0 d41d8cd98f00b204e9800998ecf8427e zero",
      "delete old/x.dll",
  };
  EXPECT_EQ(lines, expected);

  // A seed that no longer matches its torrent is reported, with exit 1.
  dir.Write(base + "p1.tq.data.seed", zelt::GzipBytes("<Root/>"));
  const ToolRun stale = Execute(dir, "list " + base + "p1.tq.data");
  EXPECT_EQ(stale.code, 1);
  EXPECT_NE(stale.out.find(" MISMATCH"), std::string::npos) << stale.out;
  EXPECT_NE(stale.err.find("does not match"), std::string::npos) << stale.err;
}

TEST(KestraSeedTest, RebuildInPlaceIgnoresItsOwnTorrentAndSeed) {
  TempDir dir;
  dir.Write("task/a.bin", Content(5000, 3));
  // --out equals --files, so the second run finds t.data and t.data.seed among its inputs. 5000
  // bytes at 1000 per block give five blocks.
  const std::string args = "make --files task --out task --block-size 1000 --torrent t.data --tracker 127.0.0.1:9";
  ASSERT_EQ(Execute(dir, args).code, 0);
  const std::string first = dir.Read("task/t.data.seed");
  const ToolRun again = Execute(dir, args);
  ASSERT_EQ(again.code, 0) << again.err;
  // The seed must come out byte for byte the same, with only a.bin described. Any other result
  // would mean the tool had taken in its own output.
  EXPECT_EQ(dir.Read("task/t.data.seed"), first);
  const std::optional<zelt::SeedDocument> seed = zelt::ReadSeedFile(dir / "task/t.data.seed");
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(seed->files.size(), 1u);
}

TEST(KestraSeedTest, BadArgumentsExitWithTwo) {
  TempDir dir;
  dir.Write("files/a", "x");
  // Every case adds one fault to otherwise usable arguments and must exit 2. The message must name
  // the fault and be followed by the usage text.
  const std::string ok = "--files files --out out --torrent t.data";
  struct Case {
    const char* why;
    std::string arguments;
    const char* message;
  };
  const Case cases[] = {
      {"no command", "", "no command"},
      {"unknown command", "frobnicate", "unknown command"},
      {"unknown option", "make " + ok + " --block-size 10 --cdn http://127.0.0.1/ --colour red", "unknown option"},
      {"option without value", "make " + ok + " --cdn http://127.0.0.1/ --block-size", "needs a value"},
      {"block size 0", "make " + ok + " --cdn http://127.0.0.1/ --block-size 0", "--block-size"},
      {"block size not a number", "make " + ok + " --cdn http://127.0.0.1/ --block-size 1k", "--block-size"},
      {"block size beyond 32 bits", "make " + ok + " --cdn http://127.0.0.1/ --block-size 4294967296", "--block-size"},
      {"no server", "make " + ok + " --block-size 10", "at least one --cdn"},
      {"bad factor", "make " + ok + " --block-size 10 --cdn \"http://127.0.0.1/<x>\"", "--cdn"},
      {"tracker without port", "make " + ok + " --block-size 10 --tracker 127.0.0.1", "--tracker"},
      {"tracker port 0", "make " + ok + " --block-size 10 --tracker 127.0.0.1:0", "--tracker"},
      {"missing --files", "make --out out --torrent t --block-size 10 --tracker 127.0.0.1:9", "required"},
      {"unsafe delete name", "make " + ok + " --block-size 10 --tracker 127.0.0.1:9 --delete ../x", "--delete"},
      {"absolute delete name", "make " + ok + " --block-size 10 --tracker 127.0.0.1:9 --delete /etc/x", "--delete"},
      {"torrent name leaving BASEDIR", "make --files files --out out --torrent ../t --block-size 10 --tracker 127.0.0.1:9", "--torrent"},
      {"list without a path", "list", "list"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Execute(dir, c.arguments);
    EXPECT_EQ(run.code, 2) << c.why;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.why << ": " << run.err;
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << c.why;
  }
  // out is never created, so bad arguments wrote nothing.
  EXPECT_FALSE(dir.Exists("out")) << "nothing is written for bad arguments";
}

TEST(KestraSeedTest, ServersTheCoresTableWouldRefuseAreRefused) {
  // A torrent may name more and longer servers than the core's CDN table
  // takes; the tool publishes only what the table takes.
  struct Case {
    const char* why;
    std::size_t servers;
    std::size_t url_bytes;
    int code;
    std::string message;
  };
  const std::string most_servers = "at most " + std::to_string(zelt::kMaxCdnServers);
  const std::string longest_url = "at most " + std::to_string(zelt::kMaxCdnUrlBytes);
  // The first case sits exactly at both limits and must succeed. Each of the others goes past one
  // limit and must be refused with exit 2, before anything is written.
  const Case cases[] = {
      {"the most servers, each with the longest URL", zelt::kMaxCdnServers, zelt::kMaxCdnUrlBytes, 0, ""},
      {"one server more", zelt::kMaxCdnServers + 1, 40, 2, most_servers},
      {"a URL one byte longer", 1, zelt::kMaxCdnUrlBytes + 1, 2, longest_url},
      {"a URL as long as a torrent entry may be", 1, zelt::kMaxTorrentEntryBytes, 2, longest_url},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("files/a", "x");
    std::string arguments = "make --files files --out out --torrent t.data --block-size 10";
    for (std::size_t i = 0; i < c.servers; ++i) {
      std::string url = "http://127.0.0.1:" + std::to_string(8000 + i) + "/";
      // The padding brings each URL to exactly url_bytes. The prefix is 22 bytes for four-digit
      // ports, so url_bytes must be at least that. Ports counting up from 8000 keep the URLs
      // distinct.
      url += std::string(c.url_bytes - url.size(), 'a');
      arguments += " --cdn " + url;
    }
    const ToolRun run = Execute(dir, arguments);
    EXPECT_EQ(run.code, c.code) << c.why << ": " << run.err;
    if (c.code != 0) {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << c.why << ": " << run.err;
      EXPECT_FALSE(dir.Exists("out")) << c.why;
      continue;
    }
    // What was published, the core's table takes whole.
    const std::optional<zelt::TorrentInfo> torrent = zelt::ParseTorrent(dir.Read("out/t.data"));
    ASSERT_TRUE(torrent.has_value()) << c.why;
    ASSERT_EQ(torrent->cdnList.size(), c.servers) << c.why;
    // The table is built with a callable that always returns 0. Every server the tool published
    // must be accepted by AddServer.
    zelt::HttpServerManager table([] { return std::int64_t{0}; });
    for (const zelt::TorrentCdn& cdn : torrent->cdnList) EXPECT_TRUE(table.AddServer(cdn.url, cdn.factor)) << c.why;
  }
}

TEST(KestraSeedTest, FilesTheSeedCannotDescribeAreRefused) {
  struct Case {
    const char* why;
    std::string name;
    // SetLength extends the file without writing its bytes.
    std::uint64_t size;  // written sparse
    const char* message;
  };
  const Case cases[] = {
      {"4 GiB", "huge.bin", 1ull << 32, "below 4 GiB"},
      {"a blank in the name", "with blank.txt", 1, "cannot be served"},
      {"a percent sign in the name", "100%.txt", 1, "cannot be served"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("files/fine.txt", "fine");
    fs::File file;
    ASSERT_TRUE(file.Open(dir / ("files/" + c.name), fs::Access::Write, fs::Disposition::CreateAlways));
    ASSERT_TRUE(file.SetLength(static_cast<std::int64_t>(c.size)));
    file.Close();
    const ToolRun run = Execute(dir, "make --files files --out out --torrent t.data --block-size 1048576 --tracker 127.0.0.1:9");
    // A file the seed cannot describe is refused with exit 1, not as a usage error, and no torrent
    // is written.
    EXPECT_EQ(run.code, 1) << c.why;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << c.why << ": " << run.err;
    EXPECT_FALSE(dir.Exists("out/t.data")) << c.why;
  }
  // The largest size the seed can carry passes the check (the tool only looks at it
  // before reading, so a block size this small is refused for the count instead).
  TempDir dir;
  // No Write call creates files/ here, so the directory is made first.
  ASSERT_TRUE(fs::MakeDirectories(dir / "files"));
  fs::File file;
  ASSERT_TRUE(file.Open(dir / "files/max.bin", fs::Access::Write, fs::Disposition::CreateAlways));
  // 0xFFFFFFFF is 4294967295 bytes, the largest 32-bit size. At 4096 bytes per block that needs
  // 1048576 blocks, so the size check passes and the block count is refused instead.
  ASSERT_TRUE(file.SetLength(0xFFFFFFFFll));
  file.Close();
  const ToolRun run = Execute(dir, "make --files files --out out --torrent t.data --block-size 4096 --tracker 127.0.0.1:9");
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("larger --block-size"), std::string::npos) << run.err;
}

}  // namespace
