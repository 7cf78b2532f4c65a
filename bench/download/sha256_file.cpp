// Prints the SHA-256 and size of a file as the updater computes them when it
// checks a downloaded package against its signed manifest.
//
//   kestra_bench_sha256 FILE           the whole file, after the download
//   kestra_bench_sha256 --follow FILE  while it downloads: every line of the
//     standard input is a written prefix the core reported, handed to the
//     updater's hasher as the download flow does; at the input's end (the
//     download is complete) the rest is read, as the updater's check does
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "shared/signing/crypto.h"
#include "updater/app/package_digest.h"

namespace {

std::optional<kestra::signing::FileDigest> Follow(const std::string& path) {
  kestra::app::WrittenPrefixHasher hasher(path);
  std::string line;
  while (std::getline(std::cin, line)) hasher.Offer(std::strtoull(line.c_str(), nullptr, 10));
  std::shared_ptr<const kestra::app::PartialDigest> partial = hasher.Finish();
  if (partial) {
    std::fprintf(stderr, "hashed during the download: %llu bytes\n",
                 static_cast<unsigned long long>(partial->hashed));
    if (auto digest = kestra::app::FinishSha256OfFile(path, *partial, UINT64_MAX)) return digest;
  }
  return kestra::signing::Sha256OfFile(path, UINT64_MAX);
}

}  // namespace

int main(int argc, char** argv) {
  const bool follow = argc == 3 && std::strcmp(argv[1], "--follow") == 0;
  if (argc != 2 && !follow) {
    std::fprintf(stderr, "usage: kestra_bench_sha256 [--follow] FILE\n");
    return 2;
  }
  const std::string path = argv[argc - 1];
  std::optional<kestra::signing::FileDigest> digest =
      follow ? Follow(path) : kestra::signing::Sha256OfFile(path, UINT64_MAX);
  if (!digest) {
    std::fprintf(stderr, "kestra_bench_sha256: cannot read %s\n", path.c_str());
    return 1;
  }
  std::printf("%s %llu\n", kestra::signing::ToHex(digest->sha256).c_str(),
              static_cast<unsigned long long>(digest->size));
  return 0;
}
