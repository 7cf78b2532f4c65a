// The studio's public key file ("release.pub", handed to the core with
// "-ReleaseKey"): a text of PEM keys, read as the updater and the core read
// it. Whatever reads must be Ed25519 keys that write back and read again the
// same, never more of them than the bound.
// fuzz-libs: kestra_signing kestra_platform
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/byte_reader.h"
#include "shared/signing/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestra::fuzz::Require;
  namespace signing = kestra::signing;
  // The readers never see more than a key file may hold.
  if (size > signing::kMaxKeyFileBytes) return 0;
  const std::string_view text = kestra::fuzz::AsText(data, size);
  const std::vector<signing::PublicKey> keys = signing::PublicKeysFromPem(text);
  Require(keys.size() <= signing::kMaxPublicKeys);
  // The reader with its verdict agrees: keys exactly when there is no error.
  const signing::KeyFileRead read = signing::ReadPublicKeys(text);
  Require((read.error == signing::KeyFileError::None) == !read.keys.empty());
  Require(read.keys.size() == keys.size());
  std::string written;
  for (const signing::PublicKey& key : keys) {
    const std::string pem = key.Pem();
    std::optional<signing::PublicKey> again = signing::PublicKey::FromPem(pem);
    Require(again.has_value() && again->raw() == key.raw());
    written += pem;
  }
  const std::vector<signing::PublicKey> reread = signing::PublicKeysFromPem(written);
  Require(reread.size() == keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) Require(reread[i].raw() == keys[i].raw());
  // A single key read alone is the first of the list, when the text holds one.
  if (std::optional<signing::PublicKey> one = signing::PublicKey::FromPem(text); one && keys.size() == 1)
    Require(one->raw() == keys[0].raw());
  return 0;
}
