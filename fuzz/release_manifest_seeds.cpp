// Seeds: manifests as kestra-release signs them, with a throw-away key.
// fuzz-libs: kestra_signing kestra_platform
#include <string>

#include "fuzz/support/seed_writer.h"
#include "shared/signing/release_manifest.h"

int main(int argc, char** argv) {
  namespace signing = kestra::signing;
  const std::string dir = kestra::fuzz::SeedDirectory(argc, argv);
  std::optional<signing::PrivateKey> key = signing::PrivateKey::Generate();
  // Without a generated key no seed can be signed, so the run ends with 1.
  if (!key) return 1;
  signing::ReleaseManifest m;
  m.path = "/tqm/btpatch_list6.txt";
  m.published_ms = 1765612345678;
  // Expiry lies 2,592,000,000 ms, thirty days, after publication.
  m.expires_ms = 1768204345678;
  m.size = 200;
  m.sha256 = signing::Sha256("list");
  kestra::fuzz::WriteSeed(dir, "no-files", signing::SignedManifest(m, *key));
  m.files.push_back({"/tqm/patch1.0.5.tq", 5678, signing::Sha256("a")});
  m.files.push_back({"/tqm/patch1.0.6.tq", 9000, signing::Sha256("b")});
  // Three entries, the last one a path with a number after ".tq".
  m.files.push_back({"/tqm/patch1.0.6.tq.3", 12, signing::Sha256("c")});
  kestra::fuzz::WriteSeed(dir, "three-files", signing::SignedManifest(m, *key));
  // The same manifest with its file list emptied and another path, keeping the times, size and
  // digest set above.
  m.path = "/exp/setup.exe";
  m.files.clear();
  kestra::fuzz::WriteSeed(dir, "installer", signing::SignedManifest(m, *key));
  return 0;
}
