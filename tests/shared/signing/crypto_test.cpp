#include "shared/signing/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

using namespace kestra::signing;

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToHex(Sha256(c.input)), c.hex) << c.input.size();
    Sha256Stream stream;
    for (std::size_t at = 0; at < c.input.size(); at += 777) stream.Add(std::string_view(c.input).substr(at, 777));
    EXPECT_EQ(ToHex(stream.Finish()), c.hex) << "in pieces, " << c.input.size();
  }
}

TEST(Sha256, FileDigestStopsAtTheBound) {
  kestra::test::TempDir dir;
  dir.Write("f", std::string(3u << 20, 'x'));
  auto whole = Sha256OfFile(dir / "f", 3u << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size, 3u << 20);
  EXPECT_EQ(whole->sha256, Sha256(std::string(3u << 20, 'x')));
  EXPECT_FALSE(Sha256OfFile(dir / "f", (3u << 20) - 1).has_value());
  EXPECT_FALSE(Sha256OfFile(dir / "missing", 10).has_value());
}

TEST(Hex, RoundTripAndRefusals) {
  const std::array<std::uint8_t, 3> bytes = {0x00, 0xab, 0xff};
  EXPECT_EQ(ToHex(bytes), "00abff");
  EXPECT_EQ(FromHex<3>("00abff"), std::optional(bytes));
  for (const char* bad : {"00abf", "00abff0", "00ABFF", "00abfg", " 0abff"}) EXPECT_FALSE(FromHex<3>(bad)) << bad;
}

TEST(Ed25519, SignVerifyAndPemRoundTrip) {
  std::optional<PrivateKey> key = PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  const std::string private_pem = key->Pem();
  const std::string public_pem = key->Public().Pem();
  EXPECT_EQ(private_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << private_pem;
  EXPECT_EQ(public_pem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u) << public_pem;

  std::optional<PrivateKey> reread = PrivateKey::FromPem(private_pem);
  std::optional<PublicKey> pub = PublicKey::FromPem(public_pem);
  ASSERT_TRUE(reread && pub);
  EXPECT_EQ(pub->raw(), key->Public().raw());
  EXPECT_EQ(pub->Fingerprint().size(), 64u);

  std::optional<Signature> signature = reread->Sign("the message");
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(pub->Verify("the message", *signature));
  EXPECT_FALSE(pub->Verify("the message.", *signature));
  for (std::size_t byte : {std::size_t{0}, std::size_t{31}, std::size_t{63}}) {
    Signature tampered = *signature;
    tampered[byte] ^= 1;
    EXPECT_FALSE(pub->Verify("the message", tampered)) << byte;
  }
  std::optional<PrivateKey> other = PrivateKey::Generate();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->Public().raw(), pub->raw());
  EXPECT_FALSE(other->Public().Verify("the message", *signature));
}

TEST(Ed25519, KeyTextsThatAreNoKeys) {
  std::optional<PrivateKey> key = PrivateKey::Generate();
  ASSERT_TRUE(key.has_value());
  const std::string public_pem = key->Public().Pem();
  const std::string private_pem = key->Pem();
  std::string broken = public_pem;
  broken[30] = broken[30] == 'A' ? 'B' : 'A';
  for (const std::string& text : {std::string(), std::string("hello"), private_pem, broken,
                                  public_pem + std::string(kMaxKeyFileBytes, '\n')})
    EXPECT_FALSE(PublicKey::FromPem(text).has_value()) << text;
  for (const std::string& text : {std::string(), public_pem, std::string("-----BEGIN PRIVATE KEY-----\n")})
    EXPECT_FALSE(PrivateKey::FromPem(text).has_value()) << text;
}

// A key file holds at most kMaxPublicKeys keys; one more gets its own
// verdict rather than counting as unreadable.
TEST(Ed25519, KeyFilesUpToTheLimit) {
  std::vector<PublicKey> generated;
  std::string pem;
  for (std::size_t i = 0; i <= kMaxPublicKeys; ++i) {
    generated.push_back(PrivateKey::Generate()->Public());
    if (i < kMaxPublicKeys) pem += generated.back().Pem();
  }
  const std::string broken = std::string(generated[0].Pem()).replace(40, 1, "!");
  const struct {
    const char* name;
    std::string text;
    KeyFileError error;
    std::size_t keys;
  } cases[] = {
      {"one key", generated[0].Pem(), KeyFileError::None, 1},
      {"eight keys", pem, KeyFileError::None, kMaxPublicKeys},
      {"nine keys", pem + generated.back().Pem(), KeyFileError::TooManyKeys, 0},
      {"nine blocks, one damaged", pem + broken, KeyFileError::TooManyKeys, 0},
      {"empty", "", KeyFileError::NoKey, 0},
      {"damaged", broken, KeyFileError::NoKey, 0},
      {"larger than a key file", pem + std::string(kMaxKeyFileBytes, '\n'), KeyFileError::Unreadable, 0},
  };
  for (const auto& c : cases) {
    const KeyFileRead read = ReadPublicKeys(c.text);
    EXPECT_EQ(read.error, c.error) << c.name;
    EXPECT_EQ(read.keys.size(), c.keys) << c.name;
    EXPECT_EQ(PublicKeysFromPem(c.text).size(), c.keys) << c.name;
    if (c.keys > 0) {
      EXPECT_EQ(read.keys.back().raw(), generated[c.keys - 1].raw()) << c.name;
    }
  }
  EXPECT_NE(KeyFileErrorText(KeyFileError::TooManyKeys).find("more than 8 keys"), std::string::npos);
}

}  // namespace
