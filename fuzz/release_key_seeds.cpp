// Seeds: key files as kestra-release keygen writes them, one key and a key
// with its successor, plus a private key (no public key file).
// fuzz-libs: kestra_signing kestra_platform
#include <optional>
#include <string>

#include "fuzz/support/seed_writer.h"
#include "shared/signing/crypto.h"

int main(int argc, char** argv) {
  namespace signing = kestra::signing;
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  std::optional<signing::PrivateKey> first = signing::PrivateKey::Generate();
  std::optional<signing::PrivateKey> second = signing::PrivateKey::Generate();
  if (!first || !second) return 1;
  kestra::fuzz::WriteSeed(dir, "one-key", first->Public().Pem());
  kestra::fuzz::WriteSeed(dir, "rotation", first->Public().Pem() + second->Public().Pem());
  kestra::fuzz::WriteSeed(dir, "private", first->Pem());
  return 0;
}
