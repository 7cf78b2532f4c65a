#include "tools/pack/bz_parallel_writer.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/fs.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "tests/updater/patch/bz_stream_fixture.h"
#include "tools/pack/package_builder.h"
#include "updater/patch/bz_update_helper.h"
#include "updater/patch/package_format.h"

namespace kestra::pack {
namespace {

using patch::test::CompressWithCuts;
using patch::test::RandomBytes;

// Runs of every length from 1 to 300 of changing bytes, with random stretches
// between them: blocks end inside runs, right after them and between them.
std::string Runs(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out;
  while (out.size() < size) {
    if (gen() % 3 == 0) {
      out += RandomBytes(gen() % 50, gen());
    } else {
      out.append(1 + gen() % 300, static_cast<char>('a' + gen() % 3));
    }
  }
  out.resize(size);
  return out;
}

std::string WriteStream(const std::string& path, std::string_view plain, int level,
                        unsigned threads, std::size_t piece) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  {
    ParallelBzWriter writer(file, level, threads);
    for (std::size_t at = 0; at < plain.size(); at += piece)
      EXPECT_TRUE(writer.Write(plain.substr(at, piece)));
    EXPECT_TRUE(writer.Finish());
  }
  std::fclose(file);
  std::string out;
  EXPECT_TRUE(platform::fs::ReadWholeFile(path, out));
  return out;
}

// The blocks end where libbzip2 ends them and are compressed as it does, so
// the stream is byte for byte the library's own, whatever the threads and
// the pieces the input comes in.
TEST(ParallelBzWriterTest, WritesTheLibrarysOwnStream) {
  kestra::test::TempDir dir;
  struct Case {
    const char* name;
    std::string plain;
    int level;
  } cases[] = {
      {"empty", "", 9},
      {"one byte", "x", 9},
      {"random, level 1", RandomBytes(350000, 1), 1},
      {"random, level 9", RandomBytes(2000000, 2), 9},
      {"runs, level 1", Runs(3000000, 3), 1},
      {"one long run", std::string(6000000, 'z'), 1},
      {"runs of 4 and 5 over a block end", [] {
         std::string s;
         while (s.size() < 400000) s += "aaaabbbbbc";
         return s;
       }(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string library = CompressWithCuts(c.plain, {}, c.level);
    ASSERT_FALSE(library.empty());
    for (unsigned threads : {1u, 2u, 3u}) {
      for (std::size_t piece : {std::size_t{1} << 20, std::size_t{777}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, pieces of " + std::to_string(piece));
        const std::string ours = WriteStream(dir / "s.bz2", c.plain, c.level, threads, piece);
        EXPECT_EQ(ours.size(), library.size());
        EXPECT_TRUE(ours == library);
      }
    }
  }
}

// bzip2 itself reads the stream back to the same bytes.
TEST(ParallelBzWriterTest, Bzip2DecodesItWhole) {
  kestra::test::TempDir dir;
  const std::string plain = Runs(1500000, 9) + RandomBytes(1500000, 10);
  WriteStream(dir / "data.bz2", plain, 1, 2, 1 << 20);
  const kestra::test::ProgramRun run =
      kestra::test::RunProgram({"/usr/bin/bzip2", "-d", "-k", dir / "data.bz2"}, dir.path());
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(dir.Read("data") == plain);
}

// A package of several blocks from the package writer, read by the library's
// reader alone: the reader of older players.
TEST(ParallelBzWriterTest, PackageReadsWithTheLibrarysReader) {
  kestra::test::TempDir dir;
  const std::uint32_t version = 0x01000001;
  std::vector<std::string> data = {RandomBytes(1200000, 4), "", Runs(900000, 5), "tail"};
  PackageWriter writer;
  ASSERT_TRUE(writer.Open(dir / "p.tq", patch::kMagicDu1t, version));
  for (std::size_t i = 0; i < data.size(); ++i)
    ASSERT_TRUE(writer.AddSection(patch::kKindAddf, 0, "f" + std::to_string(i), data[i]));
  ASSERT_TRUE(writer.WriteRaw(kTrailer));
  ASSERT_TRUE(writer.Finish()) << writer.error();

  patch::BzUpdateHelper reader;
  reader.set_decode_threads(0);
  ASSERT_TRUE(reader.Open(version, "p.tq", dir / "p.tq"));
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint8_t* record = reader.ReadSection();
    ASSERT_NE(record, nullptr) << reader.error_text();
    const patch::SectionView view = patch::ViewSection(record);
    EXPECT_EQ(view.name, "f" + std::to_string(i));
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(view.data), view.data_length) ==
                data[i]);
  }
  EXPECT_EQ(reader.ReadSection(), nullptr);
  EXPECT_TRUE(reader.end_flag()) << reader.error_text();
}

}  // namespace
}  // namespace kestra::pack
