// Prints the SHA-256 and size of a file as the updater computes them when it
// checks a downloaded package against its signed manifest.
#include <cstdint>
#include <cstdio>

#include "shared/signing/crypto.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestra_bench_sha256 FILE\n");
    return 2;
  }
  std::optional<kestra::signing::FileDigest> digest = kestra::signing::Sha256OfFile(argv[1], UINT64_MAX);
  if (!digest) {
    std::fprintf(stderr, "kestra_bench_sha256: cannot read %s\n", argv[1]);
    return 1;
  }
  std::printf("%s %llu\n", kestra::signing::ToHex(digest->sha256).c_str(),
              static_cast<unsigned long long>(digest->size));
  return 0;
}
