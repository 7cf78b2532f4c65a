// The package reader decoding blocks side by side against the library's
// reader alone (set_decode_threads(0)) on the same files: the same sections,
// the same end, the same failure and message.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "platform/fs.h"
#include "tests/support/linux_only.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/updater/patch/bz_stream_fixture.h"
#include "tests/updater/patch/patch_fixture.h"
#include "updater/patch/bz_update_helper.h"

namespace kestra::patch {
namespace {

using test::Addf;
using test::CompressWithCuts;
using test::Le32;
using test::MarkerBits;
using test::Modi;
using test::RandomBytes;
using test::Record;

const std::uint32_t kVersion = (1u << 24) | (2u << 16) | 3u;

struct Outcome {
  std::vector<std::string> records;  // each whole record as returned
  bool end = false;
  std::string error;
  bool parallel_at_end = false;
};

Outcome ReadPackage(const std::string& path, unsigned threads) {
  BzUpdateHelper reader;
  reader.set_decode_threads(threads);
  Outcome out;
  if (!reader.Open(kVersion, "p.tq", path)) {
    out.error = reader.error_text();
    return out;
  }
  while (const std::uint8_t* record = reader.ReadSection()) {
    const SectionView view = ViewSection(record);
    out.records.emplace_back(reinterpret_cast<const char*>(record),
                             kSectionFixedSize + view.name_length + view.data_length);
  }
  out.end = reader.end_flag();
  out.error = reader.error_text();
  out.parallel_at_end = reader.decoding_in_parallel();
  return out;
}

std::string Header() { return std::string(kMagicDu1t) + Le32(kVersion) + Le32(0); }

// Sections of every shape: empty data, one-byte names, MODI records, and
// data from a few bytes to a few hundred KiB. Random bytes keep the blocks
// from shrinking, so a level-1 stream has many of them.
struct Layout {
  std::string stream;
  std::vector<std::size_t> starts;  // offset of each section
};
Layout MakeSections(unsigned seed, int count, std::size_t max_data) {
  std::mt19937 gen(seed);
  Layout layout;
  for (int i = 0; i < count; ++i) {
    layout.starts.push_back(layout.stream.size());
    const std::size_t size = i % 4 == 1 ? 0 : gen() % (max_data + 1);
    const std::string name = "dir/file" + std::to_string(i) + (i % 3 == 0 ? ".dat" : "");
    if (i % 5 == 4)
      layout.stream += Modi(name, 1000, Record(3, RandomBytes(size, seed + i)));
    else
      layout.stream += Addf(name, RandomBytes(size, seed + i));
  }
  return layout;
}

class ParallelReadTest : public ::testing::Test {
 protected:
  std::string WriteBody(std::string_view body) {
    const std::string path = dir_ / "p.tq";
    dir_.Write("p.tq", Header() + std::string(body));
    return path;
  }
  // The stream compressed by an outside program (bzip2 or lbzip2).
  std::string Compressed(const std::vector<std::string>& command, std::string_view plain) {
    dir_.Write("plain", plain);
    std::vector<std::string> argv = command;
    argv.push_back("-k");
    argv.push_back("-f");
    argv.push_back(dir_ / "plain");
    const kestra::test::ProgramRun run = kestra::test::RunProgram(argv, dir_.path());
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return dir_.Read("plain.bz2");
  }
  void ExpectSameAsLibraryReader(const std::string& path, bool parallel_to_the_end) {
    const Outcome plain = ReadPackage(path, 0);
    for (unsigned threads : {1u, 2u, 3u}) {
      SCOPED_TRACE(threads);
      const Outcome ours = ReadPackage(path, threads);
      EXPECT_EQ(ours.records.size(), plain.records.size());
      EXPECT_TRUE(ours.records == plain.records);
      EXPECT_EQ(ours.end, plain.end);
      EXPECT_EQ(ours.error, plain.error);
      // A good package never needs the library's reader.
      if (parallel_to_the_end) {
        EXPECT_TRUE(ours.parallel_at_end);
      }
    }
  }
  // A good body of a writer: read side by side as the library reads it, to
  // the end, with every section.
  struct WriterCase {
    const char* name;
    std::function<std::string()> body;
    std::size_t sections;
  };
  void ExpectGoodBody(const WriterCase& c) {
    SCOPED_TRACE(c.name);
    const std::string body = c.body();
    ASSERT_FALSE(body.empty());
    const std::string path = WriteBody(body);
    ExpectSameAsLibraryReader(path, true);
    EXPECT_EQ(ReadPackage(path, 2).records.size(), c.sections);
    EXPECT_TRUE(ReadPackage(path, 2).end);
  }
  kestra::test::TempDir dir_;
};

TEST_F(ParallelReadTest, GoodBodiesFromEveryWriter) {
  const Layout small = MakeSections(1, 6, 300);
  const Layout big = MakeSections(2, 40, 120000);
  const std::string trailer = test::kTrailer4;
  const WriterCase cases[] = {
      {"one block", [&] { return CompressWithCuts(small.stream + trailer, {}); }, 6},
      {"many blocks, level 1",
       [&] { return CompressWithCuts(big.stream + trailer, {}, 1); }, 40},
      {"many blocks, level 9", [&] { return CompressWithCuts(big.stream + trailer, {}); }, 40},
      {"the trailer alone",
       [&] { return CompressWithCuts(trailer, {}); }, 0},
      // Blocks of long runs decode to megabytes each: more than the workers
      // may hold ahead of the reader, so they wait for it.
      {"runs decoding far beyond the bytes read",
       [&] {
         return CompressWithCuts(Addf("zeros.bin", std::string(40u << 20, '\0')) + small.stream + trailer,
                                 {}, 1);
       },
       7},
  };
  for (const WriterCase& c : cases) ExpectGoodBody(c);
}

// The studio may compress a package with the usual programs.
TEST_F(ParallelReadTest, GoodBodiesFromOutsideWriters) {
  KESTRA_LINUX_ONLY("bzip2 and lbzip2 are the studio's Linux programs");
  const Layout big = MakeSections(2, 40, 120000);
  const std::string trailer = test::kTrailer4;
  const WriterCase cases[] = {
      {"bzip2 -1", [&] { return Compressed({"/usr/bin/bzip2", "-1"}, big.stream + trailer); }, 40},
      {"lbzip2 -1 -n 2",
       [&] { return Compressed({"/usr/bin/lbzip2", "-1", "-n", "2"}, big.stream + trailer); }, 40},
      {"lbzip2 -9", [&] { return Compressed({"/usr/bin/lbzip2", "-9"}, big.stream + trailer); }, 40},
  };
  for (const WriterCase& c : cases) ExpectGoodBody(c);
}

TEST_F(ParallelReadTest, PackageWriterBodyOfSeveralBlocks) {
  const Layout big = MakeSections(3, 12, 400000);
  test::WritePackage(dir_ / "p.tq", kVersion, big.stream + test::kTrailer4);
  std::string file;
  ASSERT_TRUE(platform::fs::ReadWholeFile(dir_ / "p.tq", file));
  ASSERT_GT(MarkerBits(file.substr(kPackageHeaderSize)).size(), 3u);  // several blocks
  ExpectSameAsLibraryReader(dir_ / "p.tq", true);
}

// A block ends at each place of a section that the reader's three reads can
// stop at or run through: every place is one case, at the start, the middle
// and the end of the package.
TEST_F(ParallelReadTest, BlockEndsInsideAndBetweenSectionReads) {
  const Layout layout = MakeSections(4, 9, 5000);
  struct Place {
    const char* name;
    std::function<std::size_t(std::size_t start, std::size_t name_length)> at;
  } places[] = {
      {"at the section start", [](std::size_t s, std::size_t) { return s; }},
      {"inside the 13-byte head", [](std::size_t s, std::size_t) { return s + 5; }},
      {"right after the head read", [](std::size_t s, std::size_t) { return s + 13; }},
      {"inside the name", [](std::size_t s, std::size_t) { return s + 14; }},
      {"right before the data", [](std::size_t s, std::size_t n) { return s + 16 + n; }},
      {"inside the data", [](std::size_t s, std::size_t n) { return s + 16 + n + 7; }},
  };
  for (const Place& place : places) {
    for (std::size_t section : {1u, 4u, 8u}) {
      SCOPED_TRACE(std::string(place.name) + " of section " + std::to_string(section));
      const std::size_t start = layout.starts[section];
      const std::size_t name_length =
          ReadLe32(reinterpret_cast<const std::uint8_t*>(layout.stream.data()) + start + 8);
      const std::size_t cut = place.at(start, name_length);
      if (cut == 0 || cut >= layout.stream.size()) continue;
      for (const std::string& trailer : {std::string("TAIL"), std::string()}) {
        const std::string plain = layout.stream + trailer;
        const std::string path = WriteBody(CompressWithCuts(plain, {cut}));
        ExpectSameAsLibraryReader(path, !trailer.empty());
      }
    }
  }
}

// Where the stream ends: every trailer length, with a block ending right
// before the trailer and without.
TEST_F(ParallelReadTest, StreamEndsAfterEveryTrailerLength) {
  const Layout layout = MakeSections(5, 5, 2000);
  for (std::size_t trailer = 0; trailer <= 16; ++trailer) {
    for (bool cut_before_trailer : {false, true}) {
      SCOPED_TRACE(std::to_string(trailer) + (cut_before_trailer ? " cut" : ""));
      const std::string plain = layout.stream + std::string(trailer, 'T');
      std::vector<std::size_t> cuts = {layout.starts[2]};
      if (cut_before_trailer && trailer > 0) cuts.push_back(layout.stream.size());
      ExpectSameAsLibraryReader(WriteBody(CompressWithCuts(plain, cuts)), false);
    }
  }
}

// A body of seven blocks, each damaged in turn in several ways, cut short at
// several places, or with a wrong stream CRC: the sections before the damage
// come out as the library's reader gives them, then its failure.
TEST_F(ParallelReadTest, DamagedBodiesFailAsTheLibraryReaderDoes) {
  const Layout layout = MakeSections(6, 14, 30000);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 2; i < layout.starts.size(); i += 2) cuts.push_back(layout.starts[i] + 3);
  const std::string body = CompressWithCuts(layout.stream + test::kTrailer4, cuts);
  const std::vector<std::uint64_t> marks = MarkerBits(body);
  ASSERT_EQ(marks.size(), cuts.size() + 2);  // blocks and the end marker
  const std::uint64_t end_marker = marks.back();

  struct Damage {
    std::string name;
    std::string body;
  };
  std::vector<Damage> damages;
  auto flip = [&](std::uint64_t bit) {
    std::string b = body;
    b[bit / 8] = static_cast<char>(b[bit / 8] ^ (0x80 >> (bit % 8)));
    return b;
  };
  for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
    const std::uint64_t begin = marks[i];
    const std::uint64_t end = marks[i + 1];
    const std::string block = "block " + std::to_string(i);
    damages.push_back({block + ": magic", flip(begin + 9)});
    damages.push_back({block + ": stored CRC", flip(begin + 48 + 5)});
    damages.push_back({block + ": start of the tables", flip(begin + 130)});
    damages.push_back({block + ": middle", flip((begin + end) / 2)});
    damages.push_back({block + ": last bits", flip(end - 3)});
    damages.push_back({block + ": cut in the middle", body.substr(0, (begin + end) / 16)});
  }
  damages.push_back({"end marker", flip(end_marker + 20)});
  damages.push_back({"stream CRC", flip(end_marker + 48 + 7)});
  damages.push_back({"cut in the stream CRC", body.substr(0, (end_marker + 60) / 8)});
  damages.push_back({"last byte missing", body.substr(0, body.size() - 1)});
  damages.push_back({"stream header", [&] { std::string b = body; b[2] = 'x'; return b; }()});
  damages.push_back({"level digit 0", [&] { std::string b = body; b[3] = '0'; return b; }()});
  damages.push_back({"no body", std::string()});

  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    const std::string path = WriteBody(d.body);
    const Outcome plain = ReadPackage(path, 0);
    EXPECT_FALSE(plain.end);  // the damage is real
    ExpectSameAsLibraryReader(path, false);
  }
}

}  // namespace
}  // namespace kestra::patch
