#include "shared/signing/release_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace kestra::signing;

ReleaseManifest Sample() {
  ReleaseManifest m;
  m.path = "/tqm/btpatch_list6.txt";
  m.published_ms = 1765612345678;
  m.expires_ms = 1768204345678;
  m.size = 120;
  m.sha256 = Sha256("the list");
  m.files.push_back({"/tqm/patch1.0.5.tq", 5678, Sha256("one")});
  m.files.push_back({"/tqm/patch1.0.6.tq.3", 0, Sha256("two")});
  return m;
}

class Manifest : public ::testing::Test {
 protected:
  Manifest() : key_(*PrivateKey::Generate()), text_(SignedManifest(Sample(), key_)) {}
  PrivateKey key_;
  std::string text_;
};

TEST_F(Manifest, WrittenThenReadIsTheSameAndVerifies) {
  ManifestRead read = ReadManifest(text_);
  ASSERT_TRUE(read.ok()) << ManifestErrorText(read.error);
  const ReleaseManifest expected = Sample();
  EXPECT_EQ(read.manifest.path, expected.path);
  EXPECT_EQ(read.manifest.published_ms, expected.published_ms);
  EXPECT_EQ(read.manifest.expires_ms, expected.expires_ms);
  EXPECT_EQ(read.manifest.size, expected.size);
  EXPECT_EQ(read.manifest.sha256, expected.sha256);
  ASSERT_EQ(read.manifest.files.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read.manifest.files[i].path, expected.files[i].path);
    EXPECT_EQ(read.manifest.files[i].size, expected.files[i].size);
    EXPECT_EQ(read.manifest.files[i].sha256, expected.files[i].sha256);
  }
  EXPECT_EQ(read.signed_text, ManifestBody(expected));
  EXPECT_TRUE(read.SignedBy(key_.Public()));
  EXPECT_FALSE(read.SignedBy(PrivateKey::Generate()->Public()));
  ASSERT_NE(read.manifest.Find("/tqm/patch1.0.6.tq.3"), nullptr);
  EXPECT_EQ(read.manifest.Find("/tqm/patch1.0.6.tq.3")->size, 0u);
  EXPECT_EQ(read.manifest.Find("/tqm/patch1.0.6.tq"), nullptr);
}

// Any change to a signed byte, well formed or not, loses the signature.
TEST_F(Manifest, EveryEditedFieldFailsTheSignature) {
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"path /tqm/btpatch_list6.txt", "path /tqm/btpatch_list7.txt"},
      {"published 1765612345678", "published 1765612345679"},
      {"expires 1768204345678", "expires 1868204345678"},
      {"size 120", "size 121"},
      {"/tqm/patch1.0.5.tq 5678", "/tqm/patch1.0.5.tq 5679"},
      {"file /tqm/patch1.0.6.tq.3", "file /evil/patch1.0.6.tq.3"},
  };
  for (const Case& c : cases) {
    std::string edited = text_;
    const std::size_t at = edited.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    edited.replace(at, std::string(c.from).size(), c.to);
    ManifestRead read = ReadManifest(edited);
    ASSERT_TRUE(read.ok()) << c.to;
    EXPECT_FALSE(read.SignedBy(key_.Public())) << c.to;
  }
  // A flipped signature digit.
  std::string tampered = text_;
  char& digit = tampered[tampered.size() - 2];
  digit = digit == '0' ? '1' : '0';
  ManifestRead read = ReadManifest(tampered);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read.SignedBy(key_.Public()));
}

TEST_F(Manifest, MalformedTextsAreRefusedWithTheirError) {
  using Edit = std::function<std::string(std::string)>;
  auto replace = [](const char* from, std::string to) -> Edit {
    return [from, to](std::string t) {
      const std::size_t at = t.find(from);
      if (at != std::string::npos) t.replace(at, std::string(from).size(), to);
      return t;
    };
  };
  struct Case {
    const char* name;
    Edit edit;
    ManifestError error;
  };
  const std::string file_line = "file /a/b 1 " + ToHex(Sha256("x")) + "\n";
  const std::vector<Case> cases = {
      {"empty", [](std::string) { return std::string(); }, ManifestError::BadHeader},
      {"other version", replace("kestra-manifest 1", "kestra-manifest 2"), ManifestError::BadHeader},
      {"too large", [](std::string t) { return t + std::string(kMaxManifestBytes, '\n'); }, ManifestError::TooLarge},
      {"no signature", [](std::string t) { return t.substr(0, t.find("signature ")); }, ManifestError::BadLine},
      {"last line unended", [](std::string t) { t.pop_back(); return t; }, ManifestError::BadLine},
      {"text after the signature", [](std::string t) { return t + "file /x 1 00\n"; }, ManifestError::BadSignature},
      {"short signature", replace("signature ", "signature 0"), ManifestError::BadSignature},
      {"lines swapped", replace("published ", "expires "), ManifestError::BadLine},
      {"relative path", replace("path /tqm", "path tqm"), ManifestError::BadPath},
      {"blank in a file path", replace("file /tqm/patch1.0.5.tq", "file /tqm/patch 1.0.5.tq"), ManifestError::BadLine},
      {"leading zero", replace("size 120", "size 0120"), ManifestError::BadNumber},
      {"negative", replace("size 120", "size -120"), ManifestError::BadNumber},
      {"overflowing time", replace("published 1765612345678", "published 9999999999999999999"), ManifestError::BadNumber},
      {"upper-case digest", replace("sha256 ", "sha256 A"), ManifestError::BadDigest},
      {"double blank", replace("file /tqm/patch1.0.5.tq ", "file /tqm/patch1.0.5.tq  "), ManifestError::BadLine},
      {"CR LF", replace("\nsize", "\r\nsize"), ManifestError::BadNumber},
      {"file twice", [&](std::string t) { return t.insert(t.find("signature "), file_line + file_line); },
       ManifestError::DuplicateFile},
      {"too many files",
       [&](std::string t) {
         std::string many;
         for (std::size_t i = 0; i <= kMaxManifestFiles; ++i)
           many += "file /f" + std::to_string(i) + " 1 " + ToHex(Sha256("x")) + "\n";
         return t.insert(t.find("signature "), many);
       },
       ManifestError::TooManyFiles},
  };
  for (const Case& c : cases) {
    ManifestRead read = ReadManifest(c.edit(text_));
    EXPECT_EQ(read.error, c.error) << c.name << ": " << ManifestErrorText(read.error);
    EXPECT_FALSE(read.SignedBy(key_.Public())) << c.name;
    EXPECT_TRUE(read.manifest.files.empty()) << c.name;
  }
}

TEST(ManifestPath, Rules) {
  EXPECT_TRUE(IsManifestPath("/a"));
  EXPECT_TRUE(IsManifestPath("/tqm/patch1.0.5.tq.3"));
  for (std::string bad : {std::string(), std::string("/"), std::string("a/b"), std::string("/a b"),
                          std::string("/a\tb"), std::string("/a\nb"), std::string("/") + std::string(kMaxManifestPathBytes, 'a')})
    EXPECT_FALSE(IsManifestPath(bad)) << bad;
}

}  // namespace
