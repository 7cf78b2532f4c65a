/*
 * Tests the patch applier in two layers: table tests of the pure helpers that choose sections,
 * check record bytes and create directories, then whole-package runs through
 * PackageApplier::ApplyPackage. In the whole-package runs, the fixture writes a package with the
 * helpers from patch_fixture.h into a temporary "dl" folder and applies it to a sibling "inst"
 * root. Each run builds a fresh applier. The FakeUi (statuses, message boxes, waits, error
 * reports, scripted answers) and the InstallState persist across runs, so tests reset ui_ or set
 * state_ fields before calling Apply. Assertions read back the installed files, the UI record and
 * the captured log.
 */
#include "updater/patch/apply_package.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/temp_dir.h"
#include "tests/updater/patch/patch_fixture.h"

namespace kestra::patch {
namespace {

using test::Addf;
using test::FakeUi;
using test::Modi;
using test::Record;
using test::Section;

// Packs a version as major in bits 24 to 31, minor in bits 16 to 23 and build in the low 16 bits,
// e.g. V(1, 0, 5) is 0x01000005 and V(2, 1, 0) is 0x02010000. Packed values compare in major,
// minor, build order.
constexpr std::uint32_t V(int major, int minor, int build) {
  return (static_cast<std::uint32_t>(major) << 24) | (static_cast<std::uint32_t>(minor) << 16) |
         static_cast<std::uint32_t>(build);
}

// Bit 0 of the mask follows the base resource set and bit 1 the hd set. A set whose version is
// older than the package sets its bit, a newer one or a zero version never does. At equal versions
// the rows set both bits when micro_argument is positive and differs from sub_version, and the
// base bit alone when sub_version is 2 with no argument and hd is 0.
TEST(ResourceSetUpdateMask, Table) {
  // p is the package version every row is measured against.
  const std::uint32_t p = V(1, 0, 5);
  struct Case {
    std::uint32_t base, hd;
    int sub, micro;
    std::uint32_t mask;
  } cases[] = {
      {V(1, 0, 4), 0, 0, -1, 1},           // older base set; hd version unknown
      {V(1, 0, 4), V(1, 0, 4), 0, -1, 3},  // both older
      {V(1, 0, 6), V(1, 0, 4), 0, -1, 2},  // base newer than the package
      {p, p, 0, -1, 0},                    // same version, no micro state
      {p, p, 0, 0, 0},
      {p, p, 0, 3, 3},                     // micro asked, none applied
      {p, p, 1, 2, 3},                     // another micro applied
      {p, p, 2, 2, 0},                     // this micro applied
      {p, p, 2, 0, 0},                     // micro applied, argument 0
      {p, 0, 2, -1, 1},                    // micro applied, argument absent
      {0, 0, 0, 3, 0},                     // no resource versions at all
  };
  for (const Case& c : cases) {
    InstallState state;
    state.base_resource_version = c.base;
    state.hd_resource_version = c.hd;
    state.sub_version = c.sub;
    // micro_argument -1 stands for an absent argument in these rows, as the row comments say,
    // distinct from an explicit 0.
    state.micro_argument = c.micro;
    // Streaming the row's inputs names the failing row, since the table has no labels.
    EXPECT_EQ(ResourceSetUpdateMask(state, p), c.mask)
        << c.base << " " << c.hd << " " << c.sub << " " << c.micro;
  }
}

// The rows show the rules by name. Client files such as vd.exe need a package newer than
// update_version, or an equal one. Names under common/ at equal versions are skipped only for
// micro argument 0. data/ needs bit 0 in both the resource flags and the mask, and hdres/ (in any
// case) needs bit 1 in both. vdsetup.rz1 and vdlist.map go by version alone, whatever the flags.
TEST(IsSectionNeeded, Table) {
  const std::uint32_t u = V(2, 1, 0);
  struct Case {
    std::uint32_t package;
    int micro;
    // flags plays the part of the installed resource-set bits, mask the result
    // ResourceSetUpdateMask would give.
    std::uint32_t flags, mask;
    const char* name;
    bool needed;
  } cases[] = {
      {V(2, 0, 9), -1, 3, 0, "vd.exe", false},          // older package: client files skipped
      {V(2, 1, 1), -1, 3, 0, "vd.exe", true},           // newer package
      {u, 0, 3, 0, "vd.exe", true},                     // same version, argument 0
      {u, 0, 3, 0, "common/ui.rz1", false},             // ... but not common resources
      {u, -1, 3, 0, "common/ui.rz1", true},             // argument absent
      {u, 4, 3, 0, "common/ui.rz1", true},              // any other argument
      {V(2, 0, 9), -1, 3, 0, "common/ui.rz1", false},   // common resources follow the version
      {V(2, 0, 9), -1, 1, 1, "data/a.rz1", true},       // base set bit and present
      {V(2, 0, 9), -1, 0, 1, "data/a.rz1", false},      // base set absent
      {V(2, 1, 1), -1, 1, 0, "data/a.rz1", false},      // mask clear even for a newer package
      {V(2, 0, 9), -1, 2, 2, "hdres/a.npk", true},      // hd set
      {V(2, 0, 9), -1, 3, 1, "HDRES/a.npk", false},     // hd bit of the mask clear
      {V(2, 0, 9), -1, 1, 3, "hdres/a.npk", false},     // hd set absent
      {V(2, 0, 9), -1, 3, 3, "vdsetup.rz1", false},     // exempt name follows the version
      {V(2, 1, 1), -1, 0, 0, "vdlist.map", true},
  };
  for (const Case& c : cases) {
    InstallState state;
    // update_version is the installed version u = 2.1.0; each row's package version is compared
    // against it.
    state.update_version = u;
    state.micro_argument = c.micro;
    state.resource_set_flags = c.flags;
    EXPECT_EQ(IsSectionNeeded(state, c.mask, c.package, c.name), c.needed) << c.name;
  }
}

// Every backslash or slash separator, including a doubled one, ends a directory to create. The
// text after the last separator is a file name and is left alone.
TEST(MakeDirsAlong, SeparatorsAfterTheFirstCharacter) {
  kestra::test::TempDir dir;
  MakeDirsAlong(dir.path(), "a/b\\c//d.txt");
  EXPECT_TRUE(platform::fs::IsDirectory(dir / "a"));
  EXPECT_TRUE(platform::fs::IsDirectory(dir / "a/b"));
  EXPECT_TRUE(platform::fs::IsDirectory(dir / "a/b/c"));
  // Only the directories exist afterwards; the file itself is never created by this helper.
  EXPECT_FALSE(platform::fs::Exists(dir / "a/b/c/d.txt"));
}

// A record is an eight-byte header of two little-endian 32-bit words followed by data. Empty input
// counts as well formed. Record(0, "ab") is 10 bytes, so cutting it to 9 drops a data byte, and
// three stray bytes cannot hold a header.
TEST(PatchRecordsWellFormed, Table) {
  struct Case {
    std::string data;
    bool ok;
  } cases[] = {
      {"", true},
      {Record(0, "ab"), true},
      {Record(5, "ab") + Record(1, ""), true},
      {Record(0, "ab").substr(0, 9), false},   // bytes missing
      {Record(0, "ab") + "xyz", false},        // a partial record header
      {test::Le32(0) + test::Le32(0xFFFFFFF0u) + "a", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PatchRecordsWellFormed(reinterpret_cast<const std::uint8_t*>(c.data.data()),
                                     static_cast<std::uint32_t>(c.data.size())),
              c.ok);
}

// Fixture with a temporary tree holding "inst" (the installation root) and "dl" (where packages
// are written). The state starts at update version 1.0.0 with both resource sets installed (flags
// 3), so by default every section of a newer package is needed.
class ApplyPackageTest : public ::testing::Test {
 protected:
  // dir_ is declared before log_, so the directory exists when the log capture is built from its
  // path; reordering the members would break that.
  ApplyPackageTest() : log_(dir_.path()) {
    platform::fs::MakeDirectories(dir_ / "inst");
    platform::fs::MakeDirectories(dir_ / "dl");
    state_.update_version = V(1, 0, 0);
    state_.resource_set_flags = 3;
  }

  // The root ends with a slash; the expected error texts below are built as Root() plus the
  // section name.
  std::string Root() const { return dir_ / "inst/"; }
  std::string Installed(std::string_view name) const {
    return dir_.Read("inst/" + std::string(name));
  }
  void Install(std::string_view name, std::string_view content) const {
    dir_.Write("inst/" + std::string(name), content);
  }

  // Writes the package of version v and applies it.
  bool Apply(std::uint32_t v, const std::string& stream, const std::string& file = "p.tq") {
    // The package goes to dl under the given file name. That name, not the full path, is what
    // ApplyPackage receives and what appears in message boxes.
    test::WritePackage(dir_ / ("dl/" + file), v, stream);
    // A new applier per call, so only ui_, state_ and the files on disk carry from one Apply to
    // the next.
    PackageApplier applier(ui_, state_);
    return applier.ApplyPackage(file, v, dir_ / "dl", Root());
  }

  kestra::test::TempDir dir_;
  test::LogCapture log_;
  FakeUi ui_;
  InstallState state_;
};

// The modify of edit.bin sets length 100 on a 50-byte file and writes "AB" 10 bytes in, so the
// tail grows with 50 zero bytes. The modify of short.bin has length 4 and no records, so it
// truncates to "0123". The later DEL_LIST.TXT replaces the earlier del_list.txt, names match in
// any case, and the move line without ">>" produces no move.
TEST_F(ApplyPackageTest, SectionsThenDeleteAndMoveLists) {
  Install("edit.bin", std::string(50, '.'));
  Install("short.bin", "0123456789");
  Install("gone.txt", "x");
  Install("kept.txt", "x");
  Install("a.dat", "moving");
  const std::string stream =
      Addf("del_list.txt", "kept.txt\n") + Addf("a/b/c.dat", "new file") +
      Modi("edit.bin", 100, Record(10, "AB")) + Modi("short.bin", 4, "") +
      Addf("DEL_LIST.TXT", "gone.txt\r\nmissing.txt\r\n") +
      Addf("Move_List.txt", "a.dat >> backup\r\na.dat backup\r\n") + test::kTrailer4;
  ASSERT_TRUE(Apply(V(1, 0, 1), stream));

  EXPECT_EQ(Installed("a/b/c.dat"), "new file");
  // 10 dots, "AB", the remaining 38 of the original 50 bytes, then 50 zero bytes up to length 100.
  std::string edited = std::string(10, '.') + "AB" + std::string(38, '.') + std::string(50, '\0');
  EXPECT_EQ(Installed("edit.bin"), edited);
  EXPECT_EQ(Installed("short.bin"), "0123");
  EXPECT_FALSE(dir_.Exists("inst/gone.txt"));
  EXPECT_TRUE(dir_.Exists("inst/kept.txt"));  // only the last delete list counts
  EXPECT_FALSE(dir_.Exists("inst/a.dat"));
  // The destination "backup" is a folder, so the moved file keeps its name inside it.
  EXPECT_EQ(Installed("backup/a.dat"), "moving");
  EXPECT_FALSE(dir_.Exists("inst/del_list.txt"));  // control sections are never written
  EXPECT_FALSE(dir_.Exists("inst/DEL_LIST.TXT"));

  EXPECT_TRUE(ui_.boxes.empty());
  // Statuses come in stream order for the written sections, then one per delete-list name (missing
  // ones included), then one per move pair. The control sections themselves produce no status.
  EXPECT_EQ(ui_.statuses,
            (std::vector<std::string>{"解压 a/b/c.dat", "解压 edit.bin", "解压 short.bin",
                                      "正在删除 gone.txt", "正在删除 missing.txt",
                                      "正在移动 a.dat"}));
  // The applier keeps the UI responsive by pumping messages more often than it posts statuses.
  EXPECT_GT(ui_.pumps, 8);
  EXPECT_TRUE(log_.Contains("删除 gone.txt 成功"));
  // A missing name in the delete list is logged with error code 2 but does not fail the package.
  EXPECT_TRUE(log_.Contains("删除 missing.txt 失败，错误代码为2"));
  EXPECT_TRUE(log_.Contains("移动文件成功：a.dat >> backup"));
}

// update.ini carries the new version: it goes in after every other section
// and both lists, so that it never names a version whose files are missing.
TEST_F(ApplyPackageTest, UpdateIniGoesInLast) {
  Install("gone.txt", "x");
  Install("a.dat", "moving");
  Install("update.ini", "[Setting]\r\nVersion=1.0.0\r\n");
  const std::string stream = Addf("a.txt", "a") + Addf("update.ini", "[Setting]\r\nVersion=1.0.1\r\n") +
                             Addf("zz.txt", "z") + Addf("del_list.txt", "gone.txt\n") +
                             Addf("move_list.txt", "a.dat >> b\n") + test::kTrailer4;
  // update.ini is second in the stream but its status comes after the delete and the move.
  ASSERT_TRUE(Apply(V(1, 0, 1), stream));
  EXPECT_EQ(ui_.statuses, (std::vector<std::string>{"解压 a.txt", "解压 zz.txt", "正在删除 gone.txt",
                                                    "正在移动 a.dat", "解压 update.ini"}));
  EXPECT_EQ(Installed("update.ini"), "[Setting]\r\nVersion=1.0.1\r\n");

  // A failing move leaves the version as it was.
  Install("update.ini", "[Setting]\r\nVersion=1.0.0\r\n");
  // The move of a missing file fails the package before update.ini is written.
  EXPECT_FALSE(Apply(V(1, 0, 1), Addf("update.ini", "[Setting]\r\nVersion=1.0.1\r\n") +
                                     Addf("move_list.txt", "missing.dat >> x\n") + test::kTrailer4));
  EXPECT_EQ(Installed("update.ini"), "[Setting]\r\nVersion=1.0.0\r\n");
}

// The control sections and update.ini are known under every name the
// players' file system gives them: "update.ini." is update.ini there, and a
// "DEL_LIST.TXT " section is the delete list, never a file of the game.
TEST_F(ApplyPackageTest, ControlNamesAsThePlayersFileSystemReadsThem) {
  Install("gone.txt", "x");
  Install("update.ini", "[Setting]\r\nVersion=1.0.0\r\n");
  // "update.ini." is held back to the end like update.ini, and "DEL_LIST.TXT " is read as the
  // delete list. The status still shows the section name as given.
  const std::string stream = Addf("update.ini.", "[Setting]\r\nVersion=1.0.1\r\n") + Addf("zz.txt", "z") +
                             Addf("DEL_LIST.TXT ", "gone.txt\n") + test::kTrailer4;
  ASSERT_TRUE(Apply(V(1, 0, 1), stream));
  EXPECT_EQ(ui_.statuses,
            (std::vector<std::string>{"解压 zz.txt", "正在删除 gone.txt", "解压 update.ini."}));
  EXPECT_FALSE(dir_.Exists("inst/gone.txt"));
  EXPECT_FALSE(dir_.Exists("inst/DEL_LIST.TXT "));
}

// Nothing is written, created, deleted or moved through a link that leaves
// the installation.
TEST_F(ApplyPackageTest, LinksLeavingTheRootAreRefused) {
  dir_.Write("outside/f.txt", "outside");
  // One link points at a directory outside the root, the other at a file outside it; both sit
  // inside inst.
  ASSERT_TRUE(platform::fs::MakeLink(dir_ / "outside", dir_ / "inst/out"));
  ASSERT_TRUE(platform::fs::MakeLink(dir_ / "outside/f.txt", dir_ / "inst/file.txt"));
  struct Case {
    std::string stream;
    bool applied;
  };
  // Writes, creates, patches and moves through a link fail the package. The delete list instead
  // skips such names, so that case still returns true.
  const Case cases[] = {
      {Addf("out/f.txt", "replaced"), false},
      {Addf("out/new.txt", "created"), false},
      {Modi("file.txt", 7, Record(0, "patched")), false},
      {Addf("file.txt", "replaced"), false},
      {Addf("del_list.txt", "out/f.txt\nfile.txt\n"), true},  // skipped and logged
      {Addf("move_list.txt", "out/f.txt >> here\n"), false},
      {Addf("move_list.txt", "f2.txt >> out\n"), false},
  };
  Install("f2.txt", "mine");
  for (const Case& c : cases) {
    // A fresh FakeUi per case, so boxes and statuses from the previous case do not carry over.
    ui_ = FakeUi{};
    EXPECT_EQ(Apply(V(1, 0, 1), c.stream + test::kTrailer4), c.applied) << c.stream;
    EXPECT_EQ(dir_.Read("outside/f.txt"), "outside") << c.stream;
    EXPECT_FALSE(dir_.Exists("outside/new.txt")) << c.stream;
    EXPECT_FALSE(dir_.Exists("outside/f2.txt")) << c.stream;
    // Adding file.txt must not replace the link with a regular file either.
    EXPECT_TRUE(platform::fs::IsLink(dir_ / "inst/file.txt")) << c.stream;
  }
  // At least one refusal logs a message containing this phrase.
  EXPECT_TRUE(log_.Contains("经由链接"));
}

TEST_F(ApplyPackageTest, MoveReplacesAnExistingDestinationAndStopsAtAFailure) {
  Install("a.dat", "new");
  Install("backup/a.dat", "old");
  Install("c.dat", "c");
  // "a.dat>>backup" without spaces still parses, and the existing backup/a.dat is overwritten with
  // the new content.
  ASSERT_TRUE(Apply(V(1, 0, 1), Addf("move_list.txt", "a.dat>>backup\n") + test::kTrailer4));
  EXPECT_EQ(Installed("backup/a.dat"), "new");

  ASSERT_FALSE(Apply(V(1, 0, 1),
                     Addf("move_list.txt", "missing.dat >> x\nc.dat >> y\n") + test::kTrailer4));
  EXPECT_TRUE(log_.Contains("移动文件失败：missing.dat >> x，错误代码为2"));
  EXPECT_TRUE(dir_.Exists("inst/c.dat"));  // the pairs after the failure are not moved
  EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(ApplyPackageTest, MoveIntoItsOwnPlaceKeepsTheFile) {
  Install("a.dat", "data");
  // "." is the file's own folder, so source and destination coincide and the file must survive
  // rather than be removed.
  ASSERT_TRUE(Apply(V(1, 0, 1), Addf("move_list.txt", "a.dat >> .\n") + test::kTrailer4));
  EXPECT_EQ(Installed("a.dat"), "data");
}

// Package 1.0.3 is older than update version 1.0.5, so vd.exe and common/ are skipped. The base
// set at 1.0.2 is older than the package, so data/x.rz1 is written. Flags 1 leaves out the hd set,
// so hdres/ is skipped.
TEST_F(ApplyPackageTest, OlderPackageWritesOnlyNeededResourceFiles) {
  state_.update_version = V(1, 0, 5);
  state_.base_resource_version = V(1, 0, 2);
  state_.hd_resource_version = V(1, 0, 3);
  state_.resource_set_flags = 1;  // the hd set is not installed
  const std::string stream = Addf("vd.exe", "client") + Addf("data/x.rz1", "base res") +
                             Addf("hdres/y.rz1", "hd res") + Addf("common/z.npk", "common") +
                             test::kTrailer4;
  ASSERT_TRUE(Apply(V(1, 0, 3), stream));
  EXPECT_FALSE(dir_.Exists("inst/vd.exe"));
  EXPECT_EQ(Installed("data/x.rz1"), "base res");
  EXPECT_FALSE(dir_.Exists("inst/hdres/y.rz1"));
  EXPECT_FALSE(dir_.Exists("inst/common/z.npk"));
  EXPECT_EQ(ui_.statuses, std::vector<std::string>{"解压 data/x.rz1"});
  EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(ApplyPackageTest, ReapplyingTheUpdateVersionAndTheMicroArgument) {
  const std::string stream =
      Addf("vd.exe", "client") + Addf("common/ui.rz1", "common") + test::kTrailer4;
  // At equal versions a micro argument of 0 writes client files but skips common resources.
  state_.micro_argument = 0;
  ASSERT_TRUE(Apply(V(1, 0, 0), stream));
  EXPECT_TRUE(dir_.Exists("inst/vd.exe"));
  EXPECT_FALSE(dir_.Exists("inst/common/ui.rz1"));
  for (int micro : {-1, 2}) {
    state_.micro_argument = micro;
    // Removing common each round makes the Exists check prove a fresh write.
    platform::fs::RemoveTree(dir_ / "inst/common");
    ASSERT_TRUE(Apply(V(1, 0, 0), stream));
    EXPECT_TRUE(dir_.Exists("inst/common/ui.rz1")) << micro;
  }
}

TEST_F(ApplyPackageTest, ModifyOfAMissingFileAsksRetryThenCancel) {
  // Answers are consumed in order: the first box gets Retry, the second Cancel.
  ui_.answers = {ui::Answer::Retry, ui::Answer::Cancel};
  ASSERT_FALSE(Apply(V(1, 0, 1), Modi("nothere.bin", 4, Record(0, "ab")) + test::kTrailer4));
  // Two open-failure boxes (before and after the retry) and then the closing error box.
  ASSERT_EQ(ui_.boxes.size(), 3u);
  const std::string target = Root() + "nothere.bin";
  EXPECT_EQ(ui_.boxes[0].text, "打开要更新的文件[" + target +
                                   "]失败!\n请确认更新时游戏不在运行。\n也有可能后台有病毒扫描程序"
                                   "正在工作，可以稍等片刻再重试。\n");
  EXPECT_EQ(ui_.boxes[0].caption, "错误");
  EXPECT_EQ(ui_.boxes[0].buttons, ui::Buttons::RetryCancel);
  EXPECT_EQ(ui_.boxes[1].text, ui_.boxes[0].text);
  EXPECT_EQ(ui_.boxes[2].text, "更新中发生错误!");
  EXPECT_EQ(ui_.boxes[2].buttons, ui::Buttons::OK);
  // One wait, between the first failure and the retry; none after the cancel.
  EXPECT_EQ(ui_.waits, std::vector<std::uint32_t>{kOpenRetryWaitMs});
  EXPECT_TRUE(ui_.errors.empty());  // no error 23 for a modification
  // A modification opens only existing files, so nothing is created.
  EXPECT_FALSE(dir_.Exists("inst/nothere.bin"));
}

TEST_F(ApplyPackageTest, AddOfALockedFileSucceedsAfterRetry) {
  Install("locked.dat", "old");
  // Closes the held handle during the retry wait, so the second open of locked.dat succeeds.
  struct ReleasingUi : FakeUi {
    std::function<void()> on_wait;
    void Wait(std::uint32_t ms) override {
      FakeUi::Wait(ms);
      on_wait();
    }
  } ui;
  platform::fs::File holder;
  // Share::None makes the installed file unopenable for writing until the handle is closed.
  ASSERT_TRUE(holder.Open(dir_ / "inst/locked.dat", platform::fs::Access::Read,
                          platform::fs::Disposition::OpenExisting, platform::fs::Share::None));
  ui.on_wait = [&] { holder.Close(); };
  ui.answers = {ui::Answer::Retry};
  test::WritePackage(dir_ / "dl/p.tq", V(1, 0, 1), Addf("locked.dat", "new") + test::kTrailer4);
  PackageApplier applier(ui, state_);
  ASSERT_TRUE(applier.ApplyPackage("p.tq", V(1, 0, 1), dir_ / "dl", Root()));
  EXPECT_EQ(Installed("locked.dat"), "new");
  ASSERT_EQ(ui.boxes.size(), 1u);
  // rfind at position 0 checks that the single box text starts with this prefix.
  EXPECT_EQ(ui.boxes[0].text.rfind("增添文件[", 0), 0u);
}

TEST_F(ApplyPackageTest, AddThatCannotOpenReportsError23OnCancel) {
  // A directory already at the name of an added file makes the open fail. With no scripted
  // answers, the box does not lead to a retry.
  platform::fs::MakeDirectories(dir_ / "inst/adir");  // a directory in the way
  ASSERT_FALSE(Apply(V(1, 0, 1),
                     Addf("first.txt", "1") + Addf("adir", "x") + Addf("later.txt", "2") +
                         test::kTrailer4));
  ASSERT_EQ(ui_.errors.size(), 1u);
  EXPECT_EQ(ui_.errors[0].first, 23);
  // Error 23 carries the full path built from the root and the name.
  EXPECT_EQ(ui_.errors[0].second, "打开文件" + Root() + "adir失败");
  ASSERT_EQ(ui_.boxes.size(), 2u);
  EXPECT_EQ(ui_.boxes[1].text, "更新中发生错误!");
  // Sections applied before the failure are not rolled back, and those after it are never reached.
  EXPECT_TRUE(dir_.Exists("inst/first.txt"));  // applied sections stay applied
  EXPECT_FALSE(dir_.Exists("inst/later.txt"));
}

TEST_F(ApplyPackageTest, IllegalSections) {
  struct Case {
    const char* what;
    std::string section;
  } cases[] = {
      {"kind", Section(0x12345678, 0, "x.txt", "data")},
      {"records past the data", Modi("edit.bin", 10, Record(0, "abc").substr(0, 10))},
      {"absolute name", Addf("/tmp/evil.txt", "x")},
      {"climbing name", Addf("sub/../../evil.txt", "x")},
      {"drive letter", Addf("C:evil.txt", "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui_ = FakeUi{};
    Install("edit.bin", "0123456789");
    // The package file name is passed in so the box text can be checked to contain it.
    ASSERT_FALSE(Apply(V(1, 0, 1), Addf("before.txt", "b") + c.section + test::kTrailer4,
                       "patch1.0.1.tq"));
    ASSERT_EQ(ui_.boxes.size(), 2u);
    EXPECT_EQ(ui_.boxes[0].text, "patch1.0.1.tq含有不合法的数据节!");
    EXPECT_EQ(ui_.boxes[0].icon, ui::Icon::Error);
    EXPECT_EQ(ui_.boxes[1].text, "更新中发生错误!");
    // The truncated records are caught before edit.bin is touched.
    EXPECT_EQ(Installed("edit.bin"), "0123456789");
    // The earlier section stays written, so sections are checked as they are reached.
    EXPECT_TRUE(dir_.Exists("inst/before.txt"));
    EXPECT_FALSE(dir_.Exists("evil.txt"));
    EXPECT_FALSE(platform::fs::Exists("/tmp/evil.txt"));
  }
}

TEST_F(ApplyPackageTest, UnsafeNameFailsEvenWhenTheSectionIsNotNeeded) {
  // With update version 1.0.9 the package 1.0.1 is older, so the section would be skipped, yet the
  // name check still fails the package.
  state_.update_version = V(1, 0, 9);
  ASSERT_FALSE(Apply(V(1, 0, 1), Addf("../evil.txt", "x") + test::kTrailer4));
  EXPECT_FALSE(dir_.Exists("evil.txt"));
  ASSERT_FALSE(ui_.boxes.empty());
  EXPECT_EQ(ui_.boxes[0].text, "p.tq含有不合法的数据节!");
  // No status at all: nothing was extracted before the refusal.
  EXPECT_TRUE(ui_.statuses.empty());
  EXPECT_TRUE(log_.Contains("../evil.txt"));
}

TEST_F(ApplyPackageTest, UnsafeListEntriesAreSkippedAndLogged) {
  dir_.Write("outside.txt", "keep me");
  Install("inside.txt", "delete me");
  Install("m.dat", "m");
  // Absolute and climbing names in either list are skipped one entry at a time; the remaining
  // entries still run and the package succeeds.
  const std::string stream =
      Addf("del_list.txt", "../outside.txt\n/etc/hostname-nope\ninside.txt\n") +
      Addf("move_list.txt", "../outside.txt >> inst\nm.dat >> ../../escaped\nm.dat >> ok\n") +
      test::kTrailer4;
  ASSERT_TRUE(Apply(V(1, 0, 1), stream));
  EXPECT_EQ(dir_.Read("outside.txt"), "keep me");
  EXPECT_FALSE(dir_.Exists("inst/inside.txt"));
  EXPECT_FALSE(dir_.Exists("escaped"));
  EXPECT_EQ(Installed("ok/m.dat"), "m");
  EXPECT_TRUE(log_.Contains("删除列表中的文件名不合法，已跳过：../outside.txt"));
  EXPECT_TRUE(log_.Contains("移动列表中的文件名不合法，已跳过：m.dat >> ../../escaped"));
}

// A NUL inside a listed name would cut the name short at the system call, so
// the entry would act on another file: such entries are refused.
TEST_F(ApplyPackageTest, ListNamesWithANulByteAreRefused) {
  using namespace std::string_literals;
  Install("keep.dat", "keep me");
  Install("m.dat", "m");
  // Cut at its NUL, this name would be keep.dat.
  const std::string del_list = "keep.dat\0.old\n"s;
  // The first pair's source and the second pair's destination both hide a NUL; neither pair may
  // act on the shortened name.
  const std::string move_list = "m.dat\0x >> elsewhere\nm.dat >> d\0ir\n"s;
  const std::string stream =
      Addf("del_list.txt", del_list) + Addf("move_list.txt", move_list) + test::kTrailer4;
  ASSERT_TRUE(Apply(V(1, 0, 1), stream));
  EXPECT_EQ(Installed("keep.dat"), "keep me");
  EXPECT_EQ(Installed("m.dat"), "m");
  EXPECT_FALSE(dir_.Exists("inst/elsewhere"));
  EXPECT_FALSE(dir_.Exists("inst/d"));
  // The logged name stops at the NUL, so only its prefix is matched.
  EXPECT_TRUE(log_.Contains("删除列表中的文件名不合法，已跳过：keep.dat"));
  EXPECT_TRUE(log_.Contains("移动列表中的文件名不合法，已跳过：m.dat"));
}

TEST_F(ApplyPackageTest, ReaderFailures) {
  // The package cannot be opened: the reader's text with the error icon.
  PackageApplier applier(ui_, state_);
  // No package is written here: the open fails, and the box names the file as given, with the
  // error icon.
  EXPECT_FALSE(applier.ApplyPackage("none.tq", V(1, 0, 1), dir_ / "dl", Root()));
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, "打开更新数据文件[none.tq]失败!\n请确认更新时游戏不在运行。");
  EXPECT_EQ(ui_.boxes[0].icon, ui::Icon::Error);

  // No trailer: the sections are applied, then the read fails (plain box).
  ui_ = FakeUi{};
  // Without the trailer every section is still applied. The failure comes after them as a single
  // plain box, with no closing error box.
  EXPECT_FALSE(Apply(V(1, 0, 1), Addf("only.txt", "o")));
  EXPECT_TRUE(dir_.Exists("inst/only.txt"));
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, "读取UpdateSec头出错");
  EXPECT_EQ(ui_.boxes[0].icon, ui::Icon::None);
}

TEST_F(ApplyPackageTest, ModifyListSectionLeavesTheListEmpty) {
  Install("x.txt", "x");
  // The zero-length modify of del_list.txt empties the list that the earlier add supplied, so
  // x.txt is not deleted.
  ASSERT_TRUE(Apply(V(1, 0, 1),
                    Addf("del_list.txt", "x.txt\n") + Modi("del_list.txt", 0, "") +
                        test::kTrailer4));
  EXPECT_TRUE(dir_.Exists("inst/x.txt"));
}

// Random, mostly malformed packages: every one ends with true or a message,
// and nothing appears outside the installation.
TEST_F(ApplyPackageTest, RandomStreamsNeverWriteOutsideTheRoot) {
  std::uint32_t seed = 12345;
  // Linear congruential generator with the classic rand constants; unsigned arithmetic wraps
  // modulo 2^32, and the fixed seed makes every run repeat the same rounds.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  const char* names[] = {"a.txt", "d/e.bin", "../up.txt", "/abs.txt", "del_list.txt",
                         "move_list.txt", "x/../../y", "C:z", "hdres/r.rz1", ""};
  const char* lists[] = {"a.txt\n../up.txt\n", "a.txt >> ..\n../q >> d\n", "\r\n\r\n"};
  for (int round = 0; round < 150; ++round) {
    std::string stream;
    const int count = static_cast<int>(next() % 5);
    for (int i = 0; i < count; ++i) {
      const std::string name = names[next() % 10];
      // One section in four gets a random kind; the rest are evenly split between add and modify.
      const std::uint32_t kind = next() % 4 == 0 ? next() : (next() % 2 ? kKindAddf : kKindModi);
      // A third of the sections carry list text, so random sections named as lists exercise the
      // delete and move parsing.
      std::string data = next() % 3 == 0 ? std::string(lists[next() % 3])
                                         : std::string(next() % 40, static_cast<char>(next()));
      std::string record = Section(kind, next() % 64, name, data);
      // Overwrites one of bytes 8 to 11 of the section with a random byte.
      if (next() % 4 == 0) record[8 + next() % 4] = static_cast<char>(next());  // N
      if (next() % 4 == 0 && record.size() > 16)
        record[record.size() - data.size() - 1 - next() % 4] = static_cast<char>(next());  // D
      stream += record;
    }
    // In two rounds of three, random bytes follow the sections, so the trailer is usually
    // malformed or missing.
    if (next() % 3 != 0) stream += std::string(next() % 16, static_cast<char>(next()));
    // a.txt is reinstalled each round, so modify sections of that name have a file to open.
    Install("a.txt", "abcdefgh");
    ui_ = FakeUi{};
    // The result is ignored; only where files land is checked.
    Apply(V(1, 0, 1), stream);
    const auto top = platform::fs::ListDirectory(dir_.path());
    ASSERT_TRUE(top.has_value());
    for (const auto& entry : *top)
      EXPECT_TRUE(entry.name == "inst" || entry.name == "dl" || entry.name == "Log")
          << "round " << round << ": " << entry.name;
    EXPECT_FALSE(platform::fs::Exists("/abs.txt"));
  }
}

TEST(ApplyPatchRecords, SkipsAreForwardAndRelative) {
  kestra::test::TempDir dir;
  dir.Write("f", "abcdefghij");
  platform::fs::File file;
  ASSERT_TRUE(file.Open(dir / "f", platform::fs::Access::ReadWrite,
                        platform::fs::Disposition::OpenExisting));
  // Each skip counts from the end of the previous write. From 0, skip 1 writes X at 1. Then skip 2
  // from 2 writes YZ at 4 and 5, and skip 0 writes W at 6. Skip 5 from 7 reaches 12, the length
  // bound, so T is not written.
  const std::string records = Record(1, "X") + Record(2, "YZ") + Record(0, "W") + Record(5, "T");
  ASSERT_TRUE(ApplyPatchRecords(file, reinterpret_cast<const std::uint8_t*>(records.data()),
                                static_cast<std::uint32_t>(records.size()), 12, false));
  // Padding to 12 adds two zero bytes, which proves nothing was written at 12.
  ASSERT_TRUE(file.SetLength(12));
  file.Close();
  // a X c d Y Z W h i j, then 5 skipped from 7 reaches 12: T is cut.
  EXPECT_EQ(dir.Read("f"), std::string("aXcdYZWhij\0\0", 12));
}

}  // namespace
}  // namespace kestra::patch
