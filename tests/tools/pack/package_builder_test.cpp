/*
 * Checks the package builder by sending everything it writes back through the updater's own
 * readers. MakePatchRecords turns an old and a new byte string into MODI records. Each set of
 * records is checked with PatchRecordsWellFormed and then applied to a real file with
 * ApplyPatchRecords. BuildPackage compares an old and a new directory tree and writes one package,
 * whose 12-byte header is compared directly and whose sections are listed with BzUpdateHelper. A
 * test therefore passes only when the builder and the reader agree on every record and section.
 */
#include "tools/pack/package_builder.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/temp_dir.h"
#include "tests/updater/patch/patch_fixture.h"
#include "updater/patch/apply_package.h"
#include "updater/patch/bz_update_helper.h"

namespace kestra::pack {
namespace {

// Draws from a seeded engine, so each test sees the same bytes on every run; each char takes the
// low 8 bits of one draw.
std::string Random(std::mt19937& rng, std::size_t size) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Applies MODI data to a file holding old_data and returns the result.
std::string Patch(const std::string& old_data, const std::string& records, std::size_t target) {
  kestra::test::TempDir dir;
  dir.Write("f", old_data);
  platform::fs::File file;
  // The file is opened for read and write because the records are applied to it in place;
  // OpenExisting needs the file that Write has just created.
  EXPECT_TRUE(file.Open(dir / "f", platform::fs::Access::ReadWrite,
                        platform::fs::Disposition::OpenExisting));
  EXPECT_TRUE(patch::ApplyPatchRecords(file, reinterpret_cast<const std::uint8_t*>(records.data()),
                                       static_cast<std::uint32_t>(records.size()),
                                       static_cast<std::uint32_t>(target), false));
  // The length is set to target here, so the bytes read back are exactly new_data.size() long
  // whether the new data is shorter or longer than the old (for example "old" -> "" must read back
  // as 0 bytes).
  EXPECT_TRUE(file.SetLength(static_cast<std::int64_t>(target)));
  file.Close();
  return dir.Read("f");
}

TEST(MakePatchRecords, RoundTripsEveryKindOfChange) {
  // The fixed cases cover empty to empty, creation from nothing, shrinking to nothing, no change,
  // truncation to 5000 bytes, growth from 5000, a full rewrite, and a one-byte change at the end
  // ("abd") and at the start ("xbc").
  std::mt19937 rng(7);
  const std::string base = Random(rng, 20000);
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"", "new"}, {"old", ""}, {base, base}, {base, base.substr(0, 5000)},
      {base.substr(0, 5000), base}, {base, Random(rng, 20000)}, {"abc", "abd"}, {"abc", "xbc"},
  };
  for (int round = 0; round < 30; ++round) {
    std::string changed = base;
    // Each round makes 1 to 40 edits, and each edit overwrites 1 to 30 bytes with random ones. The
    // min keeps a replace inside the string: at is below size(), so at least one byte is always
    // left to change.
    const int edits = 1 + static_cast<int>(rng() % 40);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % changed.size();
      const std::size_t length = std::min<std::size_t>(1 + rng() % 30, changed.size() - at);
      changed.replace(at, length, Random(rng, length));
    }
    // Rounds 1, 4, 7 and so on also append up to 99 bytes, and rounds 2, 5, 8 and so on cut up to
    // 99 bytes. Length changes in both directions are thus mixed with in-place edits.
    if (round % 3 == 1) changed += Random(rng, rng() % 100);
    if (round % 3 == 2) changed.resize(changed.size() - rng() % 100);
    cases.emplace_back(base, changed);
  }
  for (const auto& [old_data, new_data] : cases) {
    const std::string records = MakePatchRecords(old_data, new_data);
    // Well-formedness is asserted on its own, so records that would still apply correctly but
    // break the format's rules fail too.
    EXPECT_TRUE(patch::PatchRecordsWellFormed(reinterpret_cast<const std::uint8_t*>(records.data()),
                                              static_cast<std::uint32_t>(records.size())));
    // The sizes are printed on failure because the random cases are otherwise hard to tell apart.
    EXPECT_EQ(Patch(old_data, records, new_data.size()), new_data)
        << old_data.size() << " -> " << new_data.size();
  }
}

TEST(MakePatchRecords, RecordsAndGaps) {
  // These expectations pin the exact bytes MakePatchRecords emits, not only that they round-trip.
  const std::string old_data(100, 'a');
  std::string near = old_data;
  near[10] = 'x';
  near[14] = 'y';  // 3 equal bytes between: one record
  // Bytes 11..13 are equal but lie between the two differences, so one record at offset 10 carries
  // the 5 bytes 10..14, the equal ones included.
  EXPECT_EQ(MakePatchRecords(old_data, near),
            patch::test::Record(10, near.substr(10, 5)));
  std::string far = old_data;
  far[10] = 'x';
  far[40] = 'y';  // two records, the second skipping from behind the first
  EXPECT_EQ(MakePatchRecords(old_data, far),
            patch::test::Record(10, "x") + patch::test::Record(29, "y"));
  // Equal inputs give no records at all, an empty string.
  EXPECT_EQ(MakePatchRecords(old_data, old_data), "");
  // Growth is a record at the old length, 3, that carries only the appended bytes.
  EXPECT_EQ(MakePatchRecords("abc", "abcdef"), patch::test::Record(3, "def"));
}

// One section as read back from a package: its kind, its name, a copy of its payload and its
// target length.
struct Listed {
  std::uint32_t kind;
  std::string name;
  std::string data;
  std::uint32_t target;
};

std::vector<Listed> ListPackage(const std::string& path, std::uint32_t version, bool* ended) {
  // The package is opened under the version it was built with; a failed Open shows the reader's
  // error text.
  patch::BzUpdateHelper reader;
  EXPECT_TRUE(reader.Open(version, "p", path)) << reader.error_text();
  std::vector<Listed> out;
  // Sections are read until ReadSection returns null. Each view is copied into strings so the
  // results outlive the reader, which is destroyed on return.
  while (const std::uint8_t* record = reader.ReadSection()) {
    const patch::SectionView v = patch::ViewSection(record);
    out.push_back(Listed{v.kind, std::string(v.name),
                         std::string(reinterpret_cast<const char*>(v.data), v.data_length),
                         v.target_length});
  }
  *ended = reader.end_flag();
  return out;
}

TEST(BuildPackage, ChoosesSectionKindsAndLists) {
  kestra::test::TempDir dir;
  std::mt19937 rng(3);
  const std::string big = Random(rng, 10000);
  std::string edited = big;
  // Flipping one bit in 10000 bytes makes a patch far smaller than the file, so edit.bin must
  // become a MODI section.
  edited[5000] ^= 1;
  dir.Write("old/edit.bin", big);
  dir.Write("new/edit.bin", edited);
  dir.Write("old/rewrite.bin", Random(rng, 500));
  dir.Write("new/rewrite.bin", Random(rng, 500));
  dir.Write("old/same.txt", "same");
  dir.Write("new/same.txt", "same");
  dir.Write("old/gone.txt", "gone");
  dir.Write("old/mv.dat", std::string(200, 'm'));
  // mv.dat is moved into arch and has one byte changed, so it counts as modified under its old
  // name and is also listed as moved.
  dir.Write("new/arch/mv.dat", std::string(100, 'm') + "!" + std::string(99, 'm'));
  dir.Write("new/sub/added.txt", "added");
  // The move list is "source >> directory" with CRLF; the move_list.txt section carries it byte
  // for byte.
  dir.Write("moves", "mv.dat >> arch\r\n");

  BuildOptions options;
  options.old_dir = dir / "old";
  options.new_dir = dir / "new";
  options.version = 0x02050000 | 301;
  options.micro = 3;
  options.magic = "ZB1T";
  options.move_list_file = dir / "moves";
  options.output = dir / "out.tq";
  BuildReport report;
  std::string error;
  ASSERT_TRUE(BuildPackage(options, report, error)) << error;
  EXPECT_EQ(report.added, 2);     // sub/added.txt and rewrite.bin
  EXPECT_EQ(report.modified, 2);  // edit.bin and mv.dat (before its move)
  EXPECT_EQ(report.deleted, 1);
  EXPECT_EQ(report.moved, 1);

  // The header is the 4-byte magic, the version as little-endian 32 bits, then a little-endian
  // zero.
  const std::string header = dir.Read("out.tq").substr(0, 12);
  EXPECT_EQ(header, "ZB1T" + patch::test::Le32(options.version) + patch::test::Le32(0));

  bool ended = false;
  const auto sections = ListPackage(dir / "out.tq", options.version, &ended);
  EXPECT_TRUE(ended);
  // File sections come in path order (edit, mv, rewrite, sub/added), and same.txt gets no section
  // at all. The delete list and the move list follow them.
  ASSERT_EQ(sections.size(), 6u);
  EXPECT_EQ(sections[0].name, "edit.bin");
  EXPECT_EQ(sections[0].kind, patch::kKindModi);
  EXPECT_EQ(sections[0].target, 10000u);
  // The whole patch is one record at offset 5000 carrying the one changed byte.
  EXPECT_EQ(sections[0].data, patch::test::Record(5000, edited.substr(5000, 1)));
  EXPECT_EQ(sections[1].name, "mv.dat");
  EXPECT_EQ(sections[1].kind, patch::kKindModi);
  EXPECT_EQ(sections[2].name, "rewrite.bin");
  EXPECT_EQ(sections[2].kind, patch::kKindAddf);  // the edit would not be smaller
  EXPECT_EQ(sections[3].name, "sub/added.txt");
  EXPECT_EQ(sections[3].kind, patch::kKindAddf);
  EXPECT_EQ(sections[4].name, "del_list.txt");
  EXPECT_EQ(sections[4].data, "gone.txt\n");
  EXPECT_EQ(sections[5].name, "move_list.txt");
  EXPECT_EQ(sections[5].data, "mv.dat >> arch\r\n");
}

// A file whose name changes only in case or in trailing dots and spaces is
// one file on the players' disks: patched against its old self, and never
// named in the delete list (which runs after the sections and would delete
// what they wrote).
TEST(BuildPackage, ANameThatPlayersDisksKnowAsTheSameIsNeverDeleted) {
  kestra::test::TempDir dir;
  std::mt19937 rng(11);
  const std::string big = Random(rng, 8000);
  std::string edited = big;
  edited[100] ^= 1;
  dir.Write("old/Readme.TXT", big);
  // The names differ from the old ones only in case and a trailing dot, so the new file is patched
  // as MODI against Readme.TXT.
  dir.Write("new/readme.txt.", edited);
  // The old name differs only in case and a trailing blank, and the content is equal, so this pair
  // produces no section.
  dir.Write("old/Data/Map.bin ", "map");
  dir.Write("new/data/map.bin", "map");
  dir.Write("old/gone.txt", "gone");

  BuildOptions options;
  options.old_dir = dir / "old";
  options.new_dir = dir / "new";
  options.version = 0x01000002;
  options.magic = "DU1T";
  options.output = dir / "out.tq";
  BuildReport report;
  std::string error;
  ASSERT_TRUE(BuildPackage(options, report, error)) << error;
  bool ended = false;
  const auto sections = ListPackage(dir / "out.tq", options.version, &ended);
  ASSERT_TRUE(ended);
  // Two sections only. Neither old name may appear in del_list.txt, which holds gone.txt alone.
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].name, "readme.txt.");
  EXPECT_EQ(sections[0].kind, patch::kKindModi);
  EXPECT_EQ(sections[1].name, "del_list.txt");
  EXPECT_EQ(sections[1].data, "gone.txt\n");
}

TEST(BuildPackage, Refusals) {
  kestra::test::TempDir dir;
  dir.Write("old/a", "1");
  dir.Write("new/a", "2");
  // new/keep/a exists, so "a >> keep" has a valid destination; it fails only because new/a is
  // still present.
  dir.Write("new/keep/a", "2");
  struct Case {
    const char* what;
    std::string moves;
    std::string magic;
  } cases[] = {
      {"magic", "", "XXXX"},
      {"moved file missing from the new tree", "a >> nowhere\n", "DU1T"},
      {"moved file still at its source", "a >> keep\n", "DU1T"},
      {"move leaving the tree", "a >> ../x\n", "DU1T"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The moves file is rewritten for each case. An empty one is not passed at all, so the magic
    // case fails on the magic alone.
    dir.Write("moves", c.moves);
    BuildOptions options;
    options.old_dir = dir / "old";
    options.new_dir = dir / "new";
    options.version = 0x01000001;
    options.magic = c.magic;
    if (!c.moves.empty()) options.move_list_file = dir / "moves";
    options.output = dir / "out.tq";
    BuildReport report;
    std::string error;
    // Every refusal must both return false and explain itself in error.
    EXPECT_FALSE(BuildPackage(options, report, error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace kestra::pack
