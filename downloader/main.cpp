// kestra-downloader: the downloader core.
#include <string>
#include <vector>

#include "downloader/app/core_app.h"
#include "platform/memory_reuse.h"
#include "shared/cli/command_line.h"

namespace {
// Block buffers (one seed part each) are reused by the block storage's own
// pool; what it lets go, and any other large buffer, goes back to the system
// at once, so the core's memory follows what it holds, not what it held.
constexpr std::size_t kLargestReusedBlock = 256u << 10;
constexpr std::size_t kKeptFreeBytes = 4u << 20;

// The updater starts the core with "-Name value" pairs; only a lone --help or
// --version is answered here, so that no parameter list ever changes meaning.
constexpr const char* kUsage =
    "usage: kestra-downloader -Name value ...\n"
    "       kestra-downloader --help | --version\n"
    "The updater starts the core for each download; the parameters it passes\n"
    "include -Dir DIR, -Torrent TORRENT, -InteractivePort PORT, -LocalIp IP,\n"
    "-HttpThread N, -UploadLimit BYTES/S, -DownloadLimit BYTES/S and -LogLevel N.\n"
    "-ReleaseKey FILE (the studio's PEM public keys) takes a task and a server\n"
    "configuration only when the manifest beside them (address + .sig) is signed.\n"
    "-MaxIpConnNum N (default 4, 0: no limit) bounds the peer links per remote\n"
    "address; links from the core's own address are not counted.\n";
constexpr kestra::cli::Program kProgram{"kestra-downloader", kUsage};
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    if (auto code = kestra::cli::StandardOption(kProgram, argc, argv)) return *code;
  }
  platform::memory::KeepFreedBlocks(kLargestReusedBlock, kKeptFreeBytes);
  std::vector<std::string> args(argv, argv + argc);
  return zelt::RunDownloaderCore(args);
}
