// The hash that follows a download: whatever the core reports and whatever
// happens to the file meanwhile, the digest it leads to is the digest of the
// file's final bytes, or none.
#include "updater/app/package_digest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"

namespace kestra::app {
namespace {

namespace fs = platform::fs;

constexpr std::size_t kMiB = 1u << 20;

// Overwrites the file's bytes where they are: same file, same or new size.
void Overwrite(const std::string& path, const std::string& content) {
  fs::File file;
  ASSERT_TRUE(file.Open(path, fs::Access::ReadWrite, fs::Disposition::OpenExisting));
  ASSERT_TRUE(file.SetLength(static_cast<std::int64_t>(content.size())));
  ASSERT_TRUE(file.Seek(0));
  ASSERT_TRUE(file.WriteAll(content));
}

// Puts another file in its place (the hasher still holds the old one open,
// so the new one is another file for certain).
void Replace(const test::TempDir& dir, const std::string& name, const std::string& content) {
  dir.Write(name + ".new", content);
  ASSERT_TRUE(fs::MoveFile(dir / (name + ".new"), dir / name, true));
}

TEST(WrittenPrefixHasher, OverlappedDigestEqualsThePlainOne) {
  const std::string final_bytes = test::Content(3 * kMiB + 12345, 1);
  const std::string garbage = test::Content(final_bytes.size(), 2);
  const std::uint64_t size = final_bytes.size();
  struct Case {
    const char* name;
    std::string first;  // the file when the download begins
    // Offers and changes of the file, in order, ending with final_bytes on disk.
    std::function<void(const test::TempDir&, const std::string& path, WrittenPrefixHasher&)> steps;
    bool anything_hashed;
  };
  const std::vector<Case> cases = {
      {"prefix growing in steps", final_bytes,
       [&](auto&, auto&, WrittenPrefixHasher& h) {
         for (std::uint64_t p : {std::uint64_t{1000}, std::uint64_t{kMiB}, std::uint64_t{2 * kMiB + 7}, size})
           h.Offer(p);
       },
       true},
      {"resumed: the whole prefix already on disk", final_bytes,
       [&](auto&, auto&, WrittenPrefixHasher& h) { h.Offer(size); }, true},
      {"core without the key: nothing offered", final_bytes, [](auto&, auto&, auto&) {}, false},
      {"prefix going backwards after the file was rewritten", garbage,
       [&](auto&, const std::string& path, WrittenPrefixHasher& h) {
         h.Offer(size);
         h.Drain();  // the old bytes are hashed
         Overwrite(path, final_bytes);
         h.Offer(kMiB);
         h.Offer(size);
       },
       true},
      {"file replaced by another", garbage,
       [&](const test::TempDir& dir, auto&, WrittenPrefixHasher& h) {
         h.Offer(2 * kMiB);
         h.Drain();
         Replace(dir, "p.tq", final_bytes);
         h.Offer(size);
       },
       true},
      {"file that changed size", garbage.substr(0, kMiB),
       [&](auto&, const std::string& path, WrittenPrefixHasher& h) {
         h.Offer(kMiB);
         h.Drain();
         Overwrite(path, final_bytes);
         h.Offer(size);
       },
       true},
      {"prefix reported past the file's end", final_bytes,
       [&](auto&, auto&, WrittenPrefixHasher& h) { h.Offer(size + 5 * kMiB); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir / "p.tq";
    dir.Write("p.tq", c.first);
    WrittenPrefixHasher hasher(path);
    c.steps(dir, path, hasher);
    std::shared_ptr<const PartialDigest> partial = hasher.Finish();
    if (!c.anything_hashed) {
      EXPECT_EQ(partial, nullptr);
      continue;
    }
    ASSERT_NE(partial, nullptr);
    // It caught up with the last offer, as far as the file reaches.
    EXPECT_EQ(partial->hashed, size);
    EXPECT_EQ(partial->size, size);
    std::optional<signing::FileDigest> digest = FinishSha256OfFile(path, *partial, size);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(digest->size, size);
    EXPECT_EQ(digest->sha256, signing::Sha256(final_bytes));
    // The partial digest stays usable: a second check gives the same.
    std::optional<signing::FileDigest> again = FinishSha256OfFile(path, *partial, size);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->sha256, digest->sha256);
  }
}

// Only the rest is read: the same file, half hashed, ends with the digest
// of the whole.
TEST(WrittenPrefixHasher, TheRestIsReadFromWhereTheHashStopped) {
  test::TempDir dir;
  const std::string bytes = test::Content(2 * kMiB + 99, 3);
  dir.Write("p.tq", bytes);
  WrittenPrefixHasher hasher(dir / "p.tq");
  hasher.Offer(kMiB + 1);
  std::shared_ptr<const PartialDigest> partial = hasher.Finish();
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->hashed, kMiB + 1);
  std::optional<signing::FileDigest> digest = FinishSha256OfFile(dir / "p.tq", *partial, bytes.size());
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(digest->sha256, signing::Sha256(bytes));
}

// A partial digest is only ever continued on the file it was read from.
TEST(WrittenPrefixHasher, AnotherFileOrSizeGetsNoDigest) {
  const std::string bytes = test::Content(kMiB + 5, 4);
  struct Case {
    const char* name;
    std::function<void(const test::TempDir&)> change;
    std::uint64_t max_bytes;
  };
  const Case cases[] = {
      {"replaced by the same bytes", [&](const test::TempDir& d) { Replace(d, "p.tq", bytes); }, bytes.size()},
      {"grown", [&](const test::TempDir& d) { Overwrite(d / "p.tq", bytes + "x"); }, bytes.size() + 1},
      {"removed", [](const test::TempDir& d) { fs::RemoveFile(d / "p.tq"); }, bytes.size()},
      {"larger than allowed", [](const test::TempDir&) {}, bytes.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.Write("p.tq", bytes);
    std::shared_ptr<const PartialDigest> partial;
    {
      WrittenPrefixHasher hasher(dir / "p.tq");
      hasher.Offer(1000);
      partial = hasher.Finish();
    }
    ASSERT_NE(partial, nullptr);
    c.change(dir);
    EXPECT_FALSE(FinishSha256OfFile(dir / "p.tq", *partial, c.max_bytes).has_value());
  }
}

}  // namespace
}  // namespace kestra::app
