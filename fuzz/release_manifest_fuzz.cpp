// The signed manifest beside a patch list or a pack installer: read, written
// again, read again; a manifest that reads must survive the round trip.
// fuzz-libs: kestra_signing kestra_platform
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/byte_reader.h"
#include "shared/signing/release_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestra::fuzz::Require;
  namespace signing = kestra::signing;
  const std::string_view text = kestra::fuzz::AsText(data, size);
  const signing::ManifestRead read = signing::ReadManifest(text);
  if (!read.ok()) {
    Require(read.manifest.files.empty() && read.signed_text.empty());
    return 0;
  }
  Require(read.signed_text.size() < text.size());
  Require(read.manifest.files.size() <= signing::kMaxManifestFiles);
  Require(signing::IsManifestPath(read.manifest.path));
  // The writer gives back exactly the signed bytes.
  Require(signing::ManifestBody(read.manifest) == read.signed_text);
  return 0;
}
