// kestra-release sign-exe with a code-signing certificate made here
// (openssl req) on a small Windows program built here (mingw-w64), checked
// with osslsigncode verify as a studio would check a release before
// shipping it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace kestra::release {
namespace {

// The build passes the binary directory in as KESTRA_BIN_DIR; the tool under test is looked up
// there and not on the PATH.
const std::string kBin = KESTRA_BIN_DIR;
const std::string kMingw = "x86_64-w64-mingw32-gcc";
// The code of the tiny program lies at this offset: a byte changed there is
// one the signature covers.
constexpr std::size_t kCodeOffset = 0x400;

// The shell's command -v exits 0 only when it finds the program, and its output is thrown away.
// The name goes into the command unquoted, so it is only given the fixed tool names below.
bool Installed(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The arguments are taken by value, so putting the binary path and the sign-exe subcommand in
// front never changes the caller's vector. Callers pass only the options and the file.
test::ToolRun Release(const test::TempDir& dir, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {kBin + "/kestra-release", "sign-exe"});
  return test::RunTool(dir, arguments);
}

// Only cert.pem is given as the CA file, so a signature counts as good only when it chains to the
// self-signed certificate made in SetUp. An unsigned or altered program gives a nonzero exit code.
test::ToolRun Verify(const test::TempDir& dir, const std::string& program) {
  return test::RunTool(dir, {"osslsigncode", "verify", "-CAfile", dir / "cert.pem", "-in", dir / program});
}

class SignExeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp marks the test as skipped and keeps its body from running when any one
    // of the three tools is missing.
    for (const std::string& tool : {std::string("osslsigncode"), std::string("openssl"), kMingw})
      if (!Installed(tool)) GTEST_SKIP() << tool << " is not installed (scripts/build-windows installs mingw)";
    dir_.Write("tiny.c", "int main(void) { return 7; }\n");
    // -s strips symbols and -O2 keeps the program small. The program is only signed and verified
    // here; it is never run.
    ASSERT_EQ(test::RunTool(dir_, {kMingw, "-O2", "-s", "-o", dir_ / "tiny.exe", dir_ / "tiny.c"}).code, 0);
    // The certificate signs itself and is valid for two days. -nodes leaves key.pem unencrypted,
    // so the --cert/--key path needs no password. Verification needs the codeSigning extended key
    // usage.
    ASSERT_EQ(test::RunTool(dir_, {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                   "-subj", "/CN=Korvel Test Code Signing", "-addext",
                                   "extendedKeyUsage=codeSigning", "-keyout", dir_ / "key.pem", "-out",
                                   dir_ / "cert.pem"})
                  .code,
              0);
    // The original bytes are kept so later checks can show that a refused or failed signing left
    // the program untouched.
    unsigned_ = dir_.Read("tiny.exe");
    // This guarantees that the byte the first test flips lies inside the built program.
    ASSERT_GT(unsigned_.size(), kCodeOffset);
  }

  test::TempDir dir_;
  std::string unsigned_;
};

TEST_F(SignExeTest, SignsWithCertificateAndKeyAndTheSignatureCoversTheCode) {
  // Unsigned, the program does not verify.
  EXPECT_NE(Verify(dir_, "tiny.exe").code, 0);

  test::ToolRun run = Release(dir_, {"--cert", dir_ / "cert.pem", "--key", dir_ / "key.pem", "--name", "Vandor",
                                     "--url", "http://127.0.0.1/", dir_ / "tiny.exe"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("signed"), std::string::npos);
  // The tool must leave no tiny.exe.signing file behind once it has signed.
  EXPECT_FALSE(dir_.Exists("tiny.exe.signing"));
  test::ToolRun verified = Verify(dir_, "tiny.exe");
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("Signature verification: ok"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find("Korvel Test Code Signing"), std::string::npos) << verified.out;

  // A changed byte of the code breaks it.
  std::string changed = dir_.Read("tiny.exe");
  // XOR with a nonzero constant always changes the byte. Because that byte lies in the signed
  // code, verification must then fail.
  changed[kCodeOffset] = static_cast<char>(changed[kCodeOffset] ^ 0x5a);
  dir_.Write("tiny.exe", changed);
  EXPECT_NE(Verify(dir_, "tiny.exe").code, 0);
}

TEST_F(SignExeTest, SignsWithPkcs12AndItsPasswordAndRefusesAWrongOne) {
  // Both password files end in a newline, the way a text editor would save them.
  dir_.Write("pass.txt", "studio-secret\n");
  dir_.Write("wrong.txt", "not-the-secret\n");
  // The file: source makes openssl read the export password from pass.txt, so the bundle opens
  // only with that file's contents.
  ASSERT_EQ(test::RunTool(dir_, {"openssl", "pkcs12", "-export", "-inkey", dir_ / "key.pem", "-in",
                                 dir_ / "cert.pem", "-passout", "file:" + (dir_ / "pass.txt"), "-out",
                                 dir_ / "studio.p12"})
                .code,
            0);

  test::ToolRun wrong = Release(dir_, {"--pkcs12", dir_ / "studio.p12", "--pass-file", dir_ / "wrong.txt",
                                       dir_ / "tiny.exe"});
  // A failed signing exits with 1. Bad arguments exit with 2, as the last test checks.
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("osslsigncode failed"), std::string::npos) << wrong.err;
  // Comparing every byte shows the failed attempt did not even partly overwrite the program. The
  // check below shows that its temporary file was also removed.
  EXPECT_EQ(dir_.Read("tiny.exe"), unsigned_) << "a failed signing changed the program";
  EXPECT_FALSE(dir_.Exists("tiny.exe.signing"));

  test::ToolRun run = Release(dir_, {"--pkcs12", dir_ / "studio.p12", "--pass-file", dir_ / "pass.txt",
                                     dir_ / "tiny.exe"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(Verify(dir_, "tiny.exe").code, 0);
}

TEST_F(SignExeTest, RefusesWhatIsNotAWindowsProgramAndBadArguments) {
  // These are 200 bytes of plain text, so the file cannot pass as a Windows program.
  dir_.Write("notes.txt", std::string(200, 'x'));
  test::ToolRun text = Release(dir_, {"--cert", dir_ / "cert.pem", "--key", dir_ / "key.pem", dir_ / "notes.txt"});
  EXPECT_EQ(text.code, 1);
  EXPECT_NE(text.err.find("not a Windows program"), std::string::npos) << text.err;
  // A refused file is left exactly as it was.
  EXPECT_EQ(dir_.Read("notes.txt"), std::string(200, 'x'));

  const std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem", exe = dir_ / "tiny.exe";
  // Each case is a usage error and must exit with 2 before anything is signed.
  const std::vector<std::vector<std::string>> bad = {
      {"--cert", cert, exe},                                    // no key
      {"--pkcs12", cert, "--key", key, exe},                    // both ways at once
      {"--cert", cert, "--key", key},                           // nothing to sign
      {"--cert", cert, "--key", key, "--flavour", "x", exe},    // unknown option
      {"--cert", cert, "--cert", cert, "--key", key, exe},      // given twice
  };
  for (const auto& arguments : bad) {
    test::ToolRun run = Release(dir_, arguments);
    // The vectors cannot be printed, so the argument count tells the failing case apart.
    EXPECT_EQ(run.code, 2) << arguments.size() << " arguments: " << run.err;
  }
  // None of the bad calls may have touched the program.
  EXPECT_EQ(dir_.Read("tiny.exe"), unsigned_);
}

}  // namespace
}  // namespace kestra::release
