/*
 * Tests the release-trust checks. CheckSignedList judges a signed manifest text against the list
 * it came with, the list's url, the clock and the last accepted publication time. FirstUnlisted
 * and CheckDownloadedFile hold patch entries and downloaded packages to the files the manifest
 * names, and the latter can reuse a digest made while the file was written. LoadReleaseKey,
 * KeyRefusal and the accepted-time record cover the installation's stored state. The fixture
 * builds one list and a manifest that matches it exactly, and each table case changes a single
 * input from that genuine baseline and expects one refusal.
 */
#include "updater/app/release_trust.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"

namespace kestra::app {
namespace {

using signing::ReleaseManifest;

// Its path equals manifest_.path. The "from a mirror host" case swaps only the host and is still
// accepted, so only the path of the list url is held to the manifest.
constexpr char kListUrl[] = "http://127.0.0.1:8080/tqm/btpatch_list6.txt";
// The expiry comes one second after publication. The "expired" case sets the clock to exactly
// kExpires and is refused, so a manifest is already expired when now equals expires_ms.
constexpr std::int64_t kPublished = 1765612345678;
constexpr std::int64_t kExpires = kPublished + 1000;

class SignedList : public ::testing::Test {
 protected:
  // A fresh key is made for each test, so no manifest signed in one test can verify in another.
  SignedList() : key_(*signing::PrivateKey::Generate()) {
    // A three-line list: a #bturl line, a control line and one 1.0.5 patch entry. Its exact bytes
    // are what manifest_.size and manifest_.sha256 describe.
    list_ = "#bturl http://127.0.0.1:8080\r\n##0 0 x\r\n1.0.5 http://127.0.0.1:8080/tqm/patch1.0.5.tq\r\n";
    manifest_.path = "/tqm/btpatch_list6.txt";
    manifest_.published_ms = kPublished;
    manifest_.expires_ms = kExpires;
    manifest_.size = list_.size();
    manifest_.sha256 = signing::Sha256(list_);
    // The single file entry has size 7 and the digest of "package", which is 7 bytes. The download
    // tests write that content as the genuine package.
    manifest_.files.push_back({"/tqm/patch1.0.5.tq", 7, signing::Sha256("package")});
  }
  signing::PrivateKey key_;
  std::string list_;
  ReleaseManifest manifest_;
};

TEST_F(SignedList, EachRefusal) {
  struct Case {
    const char* name;
    // Each case edits the manifest, list, url, clock, accepted time or signed text in place before
    // the check, so one lambda type covers every kind of change.
    std::function<void(ReleaseManifest&, std::string& list, std::string& url, std::int64_t& now,
                       std::int64_t& accepted, std::string& text)>
        change;
    TrustRefusal refusal;
  };
  // Not among the keys passed to CheckSignedList, so its valid signature still counts as unsigned.
  const signing::PrivateKey stranger = *signing::PrivateKey::Generate();
  // The installation trusts the key and its successor.
  const signing::PrivateKey successor = *signing::PrivateKey::Generate();
  // "same time as accepted" passes and "older than accepted" (accepted one ms after publication)
  // is refused, so a publication time equal to the accepted one is allowed. The oversize case
  // appends kMaxManifestBytes newlines to a valid text and expects ManifestTooLarge, not
  // Malformed.
  const std::vector<Case> cases = {
      {"genuine", [](auto&, auto&, auto&, auto&, auto&, auto&) {}, TrustRefusal::None},
      {"same time as accepted", [](auto&, auto&, auto&, auto&, std::int64_t& a, auto&) { a = kPublished; },
       TrustRefusal::None},
      {"from a mirror host",
       [](auto&, auto&, std::string& url, auto&, auto&, auto&) { url = "http://127.0.0.2/tqm/btpatch_list6.txt"; },
       TrustRefusal::None},
      {"empty manifest", [](auto&, auto&, auto&, auto&, auto&, std::string& t) { t.clear(); },
       TrustRefusal::ManifestMalformed},
      {"larger than a manifest may be",
       [](auto&, auto&, auto&, auto&, auto&, std::string& t) { t += std::string(signing::kMaxManifestBytes, '\n'); },
       TrustRefusal::ManifestTooLarge},
      {"signed by the successor key",
       [&](ReleaseManifest& m, auto&, auto&, auto&, auto&, std::string& t) { t = signing::SignedManifest(m, successor); },
       TrustRefusal::None},
      {"signed by another key",
       [&](ReleaseManifest& m, auto&, auto&, auto&, auto&, std::string& t) { t = signing::SignedManifest(m, stranger); },
       TrustRefusal::NotSigned},
      {"other list path",
       [](auto&, auto&, std::string& url, auto&, auto&, auto&) { url = "http://127.0.0.1:8080/tqm/list.txt"; },
       TrustRefusal::OtherPath},
      {"expired", [](auto&, auto&, auto&, std::int64_t& now, auto&, auto&) { now = kExpires; },
       TrustRefusal::Expired},
      {"older than accepted", [](auto&, auto&, auto&, auto&, std::int64_t& a, auto&) { a = kPublished + 1; },
       TrustRefusal::Older},
      {"list with a byte more", [](auto&, std::string& list, auto&, auto&, auto&, auto&) { list += " "; },
       TrustRefusal::ListDiffers},
      {"list of the same size, other bytes",
       [](auto&, std::string& list, auto&, auto&, auto&, auto&) { list[list.size() - 3] = '9'; },
       TrustRefusal::ListDiffers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the fixture's manifest and list, so no edit carries
    // over into the next case.
    ReleaseManifest m = manifest_;
    std::string list = list_, url = kListUrl, text = signing::SignedManifest(m, key_);
    // Baseline: 10 ms after publication, well inside the 1000 ms window, and an accepted time 1 ms
    // before publication, so the genuine case passes every time rule.
    std::int64_t now = kPublished + 10, accepted = kPublished - 1;
    c.change(m, list, url, now, accepted, text);
    // The installation trusts both the original key and the successor, which is why a manifest
    // signed by the successor alone is accepted.
    SignedListCheck check = CheckSignedList({key_.Public(), successor.Public()}, text, url, list, now, accepted);
    EXPECT_EQ(check.refusal, c.refusal);
    // A manifest comes back exactly when nothing was refused, never together with a refusal.
    EXPECT_EQ(check.manifest != nullptr, c.refusal == TrustRefusal::None);
    if (c.refusal != TrustRefusal::None) {
      // Every refusal must have a text the player can be shown.
      EXPECT_FALSE(TrustRefusalText(c.refusal).empty());
    }
  }
}

TEST_F(SignedList, PackagesTheManifestDoesNotName) {
  // Entries with micro number 0 are plain patches. The listed and mirrored entries differ only in
  // host, and neither counts as unlisted, so matching goes by url path.
  const PatchEntry listed{0x01000005, 0, "http://127.0.0.1:8080/tqm/patch1.0.5.tq"};
  const PatchEntry mirrored{0x01000005, 0, "http://127.0.0.9/tqm/patch1.0.5.tq"};
  // A micro patch of the same version has a url ending in ".tq.3", a path the manifest does not
  // name.
  const PatchEntry micro{0x01000005, 3, "http://127.0.0.1:8080/tqm/patch1.0.5.tq.3"};
  EXPECT_EQ(FirstUnlisted(manifest_, {listed, mirrored}), nullptr);
  const std::vector<PatchEntry> with_micro = {listed, micro};
  // FirstUnlisted returns a pointer into the vector it was given, so the vector is kept in a named
  // variable and compared by element address.
  EXPECT_EQ(FirstUnlisted(manifest_, with_micro), &with_micro[1]);
}

TEST_F(SignedList, DownloadedFilesAgainstTheManifest) {
  test::TempDir dir;
  const std::string url = "http://127.0.0.1:8080/tqm/patch1.0.5.tq";
  struct Case {
    const char* name;
    std::string url;
    const char* content;  // null: no file
    FileCheck check;
  };
  // Size is checked before the digest. Same-length "packagE" fails on the digest, while longer or
  // shorter content fails on size. A missing file is Unreadable, and a url whose path the manifest
  // lacks is Unlisted even with genuine content.
  const Case cases[] = {
      {"genuine", url, "package", FileCheck::Ok},
      {"right size, other bytes", url, "packagE", FileCheck::WrongDigest},
      {"longer", url, "package!", FileCheck::WrongSize},
      {"shorter", url, "packag", FileCheck::WrongSize},
      {"missing", url, nullptr, FileCheck::Unreadable},
      {"not in the manifest", "http://127.0.0.1:8080/tqm/patch1.0.6.tq", "package", FileCheck::Unlisted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / "download/patch1.0.5.tq";
    // Removing the file first keeps the "missing" case from seeing the file written by the case
    // before it.
    platform::fs::RemoveFile(file);
    if (c.content != nullptr) dir.Write("download/patch1.0.5.tq", c.content);
    EXPECT_EQ(CheckDownloadedFile(manifest_, c.url, file), c.check);
  }
}

// With the hash made during the download, a forged package is refused all
// the same, and a hash that went wrong costs a second reading, never a
// refusal of the genuine package.
TEST_F(SignedList, DownloadedFilesWithTheirOverlappedHash) {
  test::TempDir dir;
  const std::string url = "http://127.0.0.1:8080/tqm/patch1.0.5.tq";
  const std::string file = dir / "download/patch1.0.5.tq";
  struct Case {
    const char* name;
    const char* hashed;  // the file while it downloaded and was hashed
    bool replaced;       // then another file took its place, else the bytes changed in place
    const char* final_bytes;
    FileCheck check;
  };
  const Case cases[] = {
      {"genuine", "package", false, "package", FileCheck::Ok},
      {"forged, hashed as it came", "packagE", false, "packagE", FileCheck::WrongDigest},
      {"genuine when hashed, then swapped for a forged file", "package", true, "packagE", FileCheck::WrongDigest},
      {"hashed while it still held other bytes", "xxxxxxx", false, "package", FileCheck::Ok},
      {"hashed as another file of the same bytes", "package", true, "package", FileCheck::Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fs::RemoveFile(file);
    // The bytes present while the download is hashed, which may differ from what the file finally
    // holds.
    dir.Write("download/patch1.0.5.tq", c.hashed);
    std::shared_ptr<const PartialDigest> partial;
    {
      // The hasher is offered all 7 bytes as written and is finished inside its own scope, so it
      // has let go of the file before the file is replaced or rewritten.
      WrittenPrefixHasher hasher(file);
      hasher.Offer(7);
      partial = hasher.Finish();
    }
    ASSERT_NE(partial, nullptr);
    // Replacement moves a new file over the hashed one with overwrite allowed. Otherwise the same
    // file is reopened with OpenExisting and overwritten with 7 bytes, so its size never changes.
    if (c.replaced) {
      dir.Write("download/other", c.final_bytes);
      ASSERT_TRUE(platform::fs::MoveFile(dir / "download/other", file, true));
    } else {
      platform::fs::File f;
      ASSERT_TRUE(f.Open(file, platform::fs::Access::Write, platform::fs::Disposition::OpenExisting));
      ASSERT_TRUE(f.WriteAll(c.final_bytes));
    }
    // The partial digest is passed along. "hashed while it still held other bytes" still yields
    // Ok, so a digest that disagrees with the file leads to a fresh reading rather than a refusal.
    EXPECT_EQ(CheckDownloadedFile(manifest_, url, file, partial.get()), c.check);
  }
}

TEST(ReleaseKeyFile, AbsentLoadedOrUnreadable) {
  test::TempDir dir;
  // LoadReleaseKey takes the root with a trailing separator and reads release.pub under it.
  const std::string root = dir.path() + "/";
  // No key file: present is false and the key list is empty, which the session treats as unsigned
  // mode.
  ReleaseKey none = LoadReleaseKey(root);
  EXPECT_FALSE(none.present);
  EXPECT_TRUE(none.keys.empty());

  const signing::PrivateKey key = *signing::PrivateKey::Generate();
  dir.Write("release.pub", key.Public().Pem());
  ReleaseKey loaded = LoadReleaseKey(root);
  EXPECT_TRUE(loaded.present);
  ASSERT_EQ(loaded.keys.size(), 1u);
  // Keys are compared by their raw bytes, not by PEM text.
  EXPECT_EQ(loaded.keys[0].raw(), key.Public().raw());

  // A key and its successor, while the key is rotated.
  const signing::PrivateKey next = *signing::PrivateKey::Generate();
  // Concatenated PEM blocks load in file order, so the successor is the second key.
  dir.Write("release.pub", key.Public().Pem() + next.Public().Pem());
  ReleaseKey both = LoadReleaseKey(root);
  ASSERT_EQ(both.keys.size(), 2u);
  EXPECT_EQ(both.keys[1].raw(), next.Public().raw());

  std::string damaged = next.Public().Pem();
  // Flipping between 'A' and 'B' always changes the character at offset 40, whatever it held.
  damaged[40] = damaged[40] == 'A' ? 'B' : 'A';
  // Empty text, a private key, 100000 'A's, a good key followed by a damaged one, and a good key
  // followed by a private key. In every case the file counts as present but yields no keys, so one
  // bad block discards the valid keys beside it.
  for (const std::string& text : {std::string(), key.Pem(), std::string(100000, 'A'), key.Public().Pem() + damaged,
                                  key.Public().Pem() + key.Pem()}) {
    dir.Write("release.pub", text);
    ReleaseKey bad = LoadReleaseKey(root);
    EXPECT_TRUE(bad.present);
    EXPECT_TRUE(bad.keys.empty()) << text;
  }
}

// More keys than a key file may hold: every list is refused, with a text of
// its own that names the limit.
TEST(ReleaseKeyFile, MoreKeysThanTheLimitHaveTheirOwnRefusal) {
  test::TempDir dir;
  const std::string root = dir.path() + "/";
  std::string pem;
  // Exactly kMaxPublicKeys keys. The case names and the text checked below take that limit to be
  // eight.
  for (std::size_t i = 0; i < signing::kMaxPublicKeys; ++i) pem += signing::PrivateKey::Generate()->Public().Pem();
  const struct {
    const char* name;
    std::string text;
    TrustRefusal refusal;
  } cases[] = {
      {"eight keys", pem, TrustRefusal::None},
      {"nine keys", pem + signing::PrivateKey::Generate()->Public().Pem(), TrustRefusal::TooManyKeys},
      {"no key", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n", TrustRefusal::KeyUnreadable},
  };
  for (const auto& c : cases) {
    dir.Write("release.pub", c.text);
    const ReleaseKey key = LoadReleaseKey(root);
    EXPECT_EQ(KeyRefusal(key), c.refusal) << c.name;
  }
  // A missing key file is no refusal.
  EXPECT_EQ(KeyRefusal(LoadReleaseKey(root + "missing/")), TrustRefusal::None);
  // The TooManyKeys text states the limit of eight keys.
  EXPECT_EQ(TrustRefusalText(TrustRefusal::TooManyKeys), "发布公钥release.pub中的公钥超过8个，更新未进行");
}

TEST(AcceptedTime, WrittenByRenameAndReadBack) {
  test::TempDir dir;
  const std::string root = dir.path() + "/";
  // No record reads as 0, the same value a damaged record gives below.
  EXPECT_EQ(ReadAcceptedTime(root), 0);
  ASSERT_TRUE(WriteAcceptedTime(root, kPublished));
  EXPECT_EQ(ReadAcceptedTime(root), kPublished);
  // The record is the decimal time followed by one newline.
  EXPECT_EQ(dir.Read("release.accepted"), std::to_string(kPublished) + "\n");
  // The temporary ".new" file is gone after the rename, and a second write replaces the first
  // value.
  EXPECT_FALSE(dir.Exists("release.accepted.new"));
  ASSERT_TRUE(WriteAcceptedTime(root, kPublished + 5));
  EXPECT_EQ(ReadAcceptedTime(root), kPublished + 5);
  // A damaged record counts as none rather than as a huge or negative time.
  for (const char* text : {"abc", "-5\n", "99999999999999999999999\n", ""}) {
    // Non-digits, a negative number, a value beyond 64 bits and an empty file all read as 0.
    dir.Write("release.accepted", text);
    EXPECT_EQ(ReadAcceptedTime(root), 0) << text;
  }
}

}  // namespace
}  // namespace kestra::app
