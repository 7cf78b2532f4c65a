#include "shared/signing/document_check.h"
#include "shared/signing/release_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace kestra::signing;

constexpr char kPath[] = "/burrow/tqm/patch1.0.1.tq.data";
constexpr char kDocument[] = "<Root><Exist><File id=\"0\" name=\"x\" size=\"1\" md5=\"00\"/></Exist></Root>";

TEST(DocumentCheck, EachWayOfFailingHasItsVerdict) {
  const PrivateKey studio = *PrivateKey::Generate();
  const PrivateKey other = *PrivateKey::Generate();
  const std::vector<PublicKey> keys{other.Public(), studio.Public()};  // any key of the file may sign
  const std::string good = SignDocument(studio, kPath, kDocument, 1, 2);
  ASSERT_FALSE(good.empty());
  std::string tampered = good;
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == '0' ? '1' : '0';  // a signature digit
  struct Case {
    const char* name;
    std::vector<PublicKey> keys;
    std::string manifest;
    std::string path;
    std::string document;
    DocumentTrust expected;
  };
  const Case cases[] = {
      {"signed", keys, good, kPath, kDocument, DocumentTrust::Ok},
      {"no manifest", keys, "", kPath, kDocument, DocumentTrust::Malformed},
      {"an error page", keys, "<html>404</html>\n", kPath, kDocument, DocumentTrust::Malformed},
      {"huge", keys, std::string(kMaxManifestBytes + 1, 'x'), kPath, kDocument, DocumentTrust::TooLarge},
      {"another key", {other.Public()}, good, kPath, kDocument, DocumentTrust::NotSigned},
      {"no key at all", {}, good, kPath, kDocument, DocumentTrust::NotSigned},
      {"tampered signature", keys, tampered, kPath, kDocument, DocumentTrust::NotSigned},
      {"forged by another", keys, SignDocument(*PrivateKey::Generate(), kPath, kDocument, 1, 2), kPath, kDocument,
       DocumentTrust::NotSigned},
      {"for another path", keys, good, "/burrow/tqm/patch1.0.2.tq.data", kDocument, DocumentTrust::OtherPath},
      {"other bytes", keys, good, kPath, std::string(kDocument) + " ", DocumentTrust::Differs},
      {"same size, other bytes", keys, good, kPath, std::string(kDocument).replace(1, 1, "r"),
       DocumentTrust::Differs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckDocument(c.keys, c.manifest, c.path, c.document), c.expected) << c.name;
  }
  EXPECT_TRUE(SignDocument(studio, "no-slash", kDocument, 1, 2).empty());
}

// The window the updater puts on a list: the same manifest check, with the
// expiry and the newest list accepted before.
TEST(DocumentCheck, AManifestInItsTimeWindow) {
  const PrivateKey studio = *PrivateKey::Generate();
  const std::string manifest = SignDocument(studio, kPath, kDocument, 100, 200);
  const struct {
    const char* name;
    std::int64_t now_ms, accepted_ms;
    DocumentTrust expected;
  } cases[] = {
      {"inside", 150, 0, DocumentTrust::Ok},
      {"published when accepted", 150, 100, DocumentTrust::Ok},
      {"at the expiry", 200, 0, DocumentTrust::Expired},
      {"older than accepted", 150, 101, DocumentTrust::Older},
  };
  for (const auto& c : cases) {
    const TimeWindow window{c.now_ms, c.accepted_ms};
    const ManifestCheck check = CheckManifest({studio.Public()}, manifest, kPath, &window);
    EXPECT_EQ(check.trust, c.expected) << c.name;
    EXPECT_EQ(check.manifest.path == kPath, c.expected == DocumentTrust::Ok) << c.name;
    EXPECT_FALSE(DocumentTrustText(c.expected).empty());
  }
  // Without a window (tasks, server configurations) no time counts.
  EXPECT_EQ(CheckManifest({studio.Public()}, manifest, kPath, nullptr).trust, DocumentTrust::Ok);
  EXPECT_EQ(CheckDocument({studio.Public()}, manifest, kPath, kDocument), DocumentTrust::Ok);
}

TEST(DocumentCheck, ServerPathOfAnAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8080/burrow/tqm/a.data", "/burrow/tqm/a.data"},
      {"http://127.0.0.1:8080/burrow//x.txt?v=1", "/burrow/x.txt"},
      {"http://127.0.0.1:8080//burrow///tqm/a.data", "/burrow/tqm/a.data"},
      {"http://127.0.0.1:8080", "/"},
      {"http://host/", "/"},
      {"/already/a/path", "/already/a/path"},
      {"relative.txt", "/relative.txt"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(ServerPath(url), path) << url;
}

}  // namespace
