// The release tool as the engineers run it: make, list and apply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/charset.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tests/updater/patch/patch_fixture.h"
#include "tools/pack/package_builder.h"
#include "updater/ui/transcript.h"

namespace kestra::pack {
namespace {

const std::string kTool = std::string(KESTRA_BIN_DIR) + "/kestra-pack";

using kestra::test::ToolRun;

// The tool with arguments split at blanks, and environment entries
// ("NAME=value") over the test's own; no shell runs.
ToolRun Execute(const kestra::test::TempDir& dir, const std::string& arguments,
                const std::vector<std::string>& environment = {}) {
  std::vector<std::string> argv = platform::process::SplitCommandLine(arguments);
  // The tool's path is put in front of the split arguments as argv[0].
  argv.insert(argv.begin(), kTool);
  // The tests pass relative paths such as "old" and look for outputs inside dir, so the tool works
  // in dir.
  return kestra::test::RunTool(dir, argv, environment);
}

// Only the seven letters 'a' to 'g' occur, which keeps the archives compressible text rather than
// noise.
std::string Random(std::mt19937& rng, std::size_t size) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 7);
  return s;
}

// Both listings must match entry for entry, and then every listed file must have the same bytes on
// both sides.
void ExpectSameTree(const std::string& a, const std::string& b) {
  std::vector<std::string> left, right;
  ASSERT_TRUE(ListTree(a, left));
  ASSERT_TRUE(ListTree(b, right));
  EXPECT_EQ(left, right);
  for (const std::string& name : left) {
    std::string x, y;
    platform::fs::ReadWholeFile(a + "/" + name, x);
    platform::fs::ReadWholeFile(b + "/" + name, y);
    EXPECT_TRUE(x == y) << name;
  }
}

class KestraPackTest : public ::testing::Test {
 protected:
  // An installation at 1.0.0 and its 1.0.1 successor.
  void MakeTrees() {
    std::mt19937 rng(11);
    const std::string archive = Random(rng, 300000);
    std::string archive2 = archive;
    // 'Z' is never produced by Random, so each of the 50 writes is a real change unless two land
    // on the same position.
    for (int i = 0; i < 50; ++i) archive2[rng() % archive2.size()] = 'Z';
    dir_.Write("old/update.ini", "[Setting]\r\nVersion=1.0.0\r\n");
    dir_.Write("new/update.ini", "[Setting]\r\nVersion=1.0.1\r\n");
    // res.ini files are the same in both trees and end without a line break; the package must
    // leave them as they are.
    dir_.Write("old/res.ini", "[Setting]\r\nVersion=1.0.0");
    dir_.Write("new/res.ini", "[Setting]\r\nVersion=1.0.0");
    dir_.Write("old/hdres/res.ini", "[Setting]\r\nVersion=1.0.0");
    dir_.Write("new/hdres/res.ini", "[Setting]\r\nVersion=1.0.0");
    dir_.Write("old/data/world.rz1", archive);
    dir_.Write("new/data/world.rz1", archive2);
    // tex.npk grows from 1000 to 2000 bytes, and vd.exe is replaced by unrelated content of
    // another size.
    dir_.Write("old/hdres/tex.npk", archive.substr(0, 1000));
    dir_.Write("new/hdres/tex.npk", archive2.substr(0, 2000));
    dir_.Write("old/vd.exe", Random(rng, 5000));
    dir_.Write("new/vd.exe", Random(rng, 4000));
    // This file exists only in the old tree, so applying must delete it.
    dir_.Write("old/obsolete.txt", "bye");
    // A non-ASCII file name, present in both trees with changed content.
    dir_.Write("old/\xC4\xE3\xBA\xC3.txt", "gbk name");
    dir_.Write("new/\xC4\xE3\xBA\xC3.txt", "gbk name, changed");
    // moves.txt moves this file, whose name holds a blank, into saved/, where the new tree has it
    // unchanged.
    dir_.Write("old/old place.dat", "moving along");
    dir_.Write("new/saved/old place.dat", "moving along");
    dir_.Write("new/deep/er/tree/file.txt", "new");
    dir_.Write("moves.txt", "old place.dat >> saved\n");
  }

  kestra::test::TempDir dir_;
};

TEST_F(KestraPackTest, MadePackageAppliedToACopyGivesTheNewTree) {
  MakeTrees();
  // Without -o the package is named patchVERSION.tq in the working directory.
  ToolRun made = Execute(dir_, "make --old old --new new --version 1.0.1 --move-list moves.txt");
  ASSERT_EQ(made.code, 0) << made.err;
  ASSERT_TRUE(dir_.Exists("patch1.0.1.tq"));  // named like the updater names packages
  ASSERT_EQ(std::system(("cp -a '" + (dir_ / "old") + "' '" + (dir_ / "inst") + "'").c_str()), 0);

  ToolRun applied = Execute(dir_, "apply --root inst --flags 3 --log-dir logs --version 1.0.1 patch1.0.1.tq",
                            {"KESTRA_UI=script"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  // The copy must now equal the new tree in names and bytes, deletions and the move included.
  ExpectSameTree(dir_ / "inst", dir_ / "new");
}

TEST_F(KestraPackTest, MicroNameMagicAndOutput) {
  MakeTrees();
  ToolRun made = Execute(dir_, "make --old old --new new --version 2.5.301 --micro 3 "
                                   "--magic ZB1T --move-list moves.txt");
  ASSERT_EQ(made.code, 0) << made.err;
  // 2.5.301 packs as 0x0205012D (major in the top byte, minor in the next, patch in the low 16
  // bits, as 0x01000001 is 1.0.1), written little-endian after the four-byte magic; --micro 3 adds
  // ".3" to the name.
  EXPECT_EQ(dir_.Read("patch2.5.301.tq.3").substr(0, 8), "ZB1T\x2D\x01\x05\x02");
  made = Execute(dir_, "make --old old --new new --version 1.0.1 -o custom.bin");
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_TRUE(dir_.Exists("custom.bin"));
  // An unknown magic, a version that is not X.Y.Z and a missing old tree each make make fail.
  EXPECT_NE(Execute(dir_, "make --old old --new new --version 1.0.1 --magic AB1T").code, 0);
  EXPECT_NE(Execute(dir_, "make --old old --new new --version x").code, 0);
  EXPECT_NE(Execute(dir_, "make --old nothere --new new --version 1.0.1").code, 0);
}

TEST_F(KestraPackTest, ListPrintsOneLinePerSection) {
  // Two known kinds, one unknown kind and a trailer.
  patch::test::WritePackage(dir_ / "p.tq", 0x01000001,
                            patch::test::Addf("a.txt", "abc") +
                                patch::test::Modi("b.bin", 9, patch::test::Record(1, "x")) +
                                patch::test::Section(0x11223344, 0, "odd", "") +
                                patch::test::kTrailer4);
  ToolRun listed = Execute(dir_, "list --version 1.0.1 p.tq");
  EXPECT_EQ(listed.code, 0) << listed.err;
  // Each line is kind, name and length, separated by tabs; an unknown kind prints in hex. MODI
  // shows the 9 passed to Modi, not the size of its record.
  EXPECT_EQ(listed.out, "ADDF\ta.txt\t3\nMODI\tb.bin\t9\n0x11223344\todd\t0\n");

  // A version other than the package's fails with exit 1 and a single line of error text.
  ToolRun wrong = Execute(dir_, "list --version 1.0.2 p.tq");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, platform::charset::GbkToUtf8("p.tq 版本号不正确!") + "\n");

  // Without a trailer: the sections, then the reader's message.
  patch::test::WritePackage(dir_ / "cut.tq", 0x01000001, patch::test::Addf("a.txt", "abc"));
  // Sections read before the missing trailer are still printed, and then the run fails with exit
  // 1.
  ToolRun cut = Execute(dir_, "list --version 1.0.1 cut.tq");
  EXPECT_EQ(cut.code, 1);
  EXPECT_EQ(cut.out, "ADDF\ta.txt\t3\n");
  EXPECT_EQ(cut.err, platform::charset::GbkToUtf8("读取UpdateSec头出错") + "\n");

  // A package that does not exist fails with exit 1, and the message names the file.
  ToolRun missing = Execute(dir_, "list --version 1.0.1 none.tq");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("none.tq"), std::string::npos);
}

// A FIFO in place of a file the tool reads (the package, the move list, a
// file of the new tree) is refused as unreadable instead of blocking the
// tool for ever in its open.
TEST_F(KestraPackTest, FifoInPlaceOfAnInputIsRefused) {
  MakeTrees();
  // Each FIFO is made inside the test directory; an ASSERT failure returns only from this lambda.
  auto fifo = [&](const std::string& relative) {
    ASSERT_EQ(std::system(("mkfifo '" + (dir_ / relative) + "'").c_str()), 0) << relative;
  };
  fifo("fifo.tq");
  ToolRun listed = Execute(dir_, "list --version 1.0.1 fifo.tq");
  EXPECT_EQ(listed.code, 1);
  EXPECT_NE(listed.err.find("fifo.tq"), std::string::npos) << listed.err;

  fifo("fifo-moves.txt");
  ToolRun moved = Execute(dir_, "make --old old --new new --version 1.0.1 --move-list fifo-moves.txt");
  EXPECT_NE(moved.code, 0);
  // An unreadable move list leaves no package behind.
  EXPECT_FALSE(dir_.Exists("patch1.0.1.tq"));

  fifo("new/data/pipe.dat");
  ToolRun made = Execute(dir_, "make --old old --new new --version 1.0.1");
  EXPECT_NE(made.code, 0);
  // The error names the file that cannot be read.
  EXPECT_NE(made.err.find("pipe.dat"), std::string::npos) << made.err;
}

TEST_F(KestraPackTest, ApplyAnswersItsBoxesThroughTheScriptFrontend) {
  // The package modifies missing.bin, which the installation lacks, so applying it raises an error
  // box.
  dir_.Write("inst/update.ini", "[Setting]\r\nVersion=1.0.0\r\n");
  patch::test::WritePackage(dir_ / "p.tq", 0x01000001,
                            patch::test::Modi("missing.bin", 4, patch::test::Record(0, "ab")) +
                                patch::test::kTrailer4);
  // The answers file answers that box with Cancel, and the run must then end with exit 1.
  dir_.Write("answers", "Cancel\n");
  ToolRun run = Execute(dir_, "apply --root inst --flags 0 --log-dir logs --version 1.0.1 p.tq",
                        {"KESTRA_UI=script", "KESTRA_UI_ANSWERS=answers", "KESTRA_UI_TRANSCRIPT=t.jsonl"});
  EXPECT_EQ(run.code, 1);
  const std::string transcript = dir_.Read("t.jsonl");
  // The transcript records the box's buttons and its message, quoted as Transcript::Quote writes
  // it.
  EXPECT_NE(transcript.find("RetryCancel"), std::string::npos);
  EXPECT_NE(transcript.find(ui::Transcript::Quote("更新中发生错误!")), std::string::npos);

  // A package for another version: the reader's message, exit 1.
  run = Execute(dir_, "apply --root inst --flags 0 --log-dir logs --version 1.0.2 p.tq",
                {"KESTRA_UI=script", "KESTRA_UI_TRANSCRIPT=t2.jsonl"});
  // A package for another version also fails with exit 1, and its message reaches the transcript.
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(dir_.Read("t2.jsonl").find(ui::Transcript::Quote("p.tq 版本号不正确!")),
            std::string::npos);
}

TEST_F(KestraPackTest, ApplyReadsTheMicroStateFromTheInstallation) {
  // Same version as installed, micro argument 0: common resources are kept.
  dir_.Write("inst/update.ini", "[Setting]\r\nVersion=1.0.1\r\nSubVersion=0\r\n");
  patch::test::WritePackage(dir_ / "p.tq", 0x01000001,
                            patch::test::Addf("vd.exe", "client") +
                                patch::test::Addf("common/ui.rz1", "common") +
                                patch::test::kTrailer4);
  // With --micro 0 matching the installed state, the client file is written and common/ is
  // skipped.
  ToolRun run = Execute(dir_, "apply --root inst --micro 0 --flags 0 --log-dir logs --version 1.0.1 p.tq",
                        {"KESTRA_UI=script"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(dir_.Exists("inst/vd.exe"));
  EXPECT_FALSE(dir_.Exists("inst/common/ui.rz1"));
  // Without --micro the common file is written too.
  run = Execute(dir_, "apply --root inst --flags 0 --log-dir logs --version 1.0.1 p.tq", {"KESTRA_UI=script"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(dir_.Exists("inst/common/ui.rz1"));  // micro argument absent (-1)
}

}  // namespace
}  // namespace kestra::pack
