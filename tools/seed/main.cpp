// kestra-seed: the release engineers' tool for downloader tasks.
//
// Its commands and options are documented once, in kUsage below.
//
// make writes the torrent to BASEDIR/NAME, the gzip seed to BASEDIR/NAME.seed
// and every file of DIR below BASEDIR at its relative path: served from one
// web server root, BASEDIR's URL is the task's HTTP base.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "downloader/storage/seed_file.h"
#include "shared/cli/command_line.h"
#include "shared/cli/progress_line.h"
#include "tools/seed/seed_builder.h"

namespace {

// The one text describing the commands and options; kProgram carries it into the shared
// command-line helpers.
constexpr const char* kUsage =
    "usage:\n"
    "  kestra-seed make --files DIR --block-size BYTES --out BASEDIR --torrent NAME\n"
    "                   [--cdn URL[<FACTOR>]]... [--tracker IP:PORT]...\n"
    "                   [--config PATH] [--delete NAME]... [--quiet]\n"
    "  kestra-seed list BASEDIR/NAME\n"
    "  kestra-seed --help | --version\n"
    "options of make:\n"
    "  --files DIR          the task's files, walked recursively\n"
    "  --block-size BYTES   size of a block the downloader fetches and checks\n"
    "  --out BASEDIR        where the torrent, its seed and the files go\n"
    "  --torrent NAME       the torrent's file name below BASEDIR\n"
    "  --cdn URL[<FACTOR>]  an HTTP source of the files (repeatable)\n"
    "  --tracker IP:PORT    a tracker of the task's peers (repeatable)\n"
    "  --config PATH        the server configuration file the core reads\n"
    "  --delete NAME        a file the task removes (repeatable)\n"
    "  --quiet              no progress line (it is drawn only on a terminal anyway)\n"
    "At least one --cdn or --tracker is required: a torrent must name a server.\n";

constexpr kestra::cli::Program kProgram{"kestra-seed", kUsage};

int BadArguments(const std::string& why) { return kestra::cli::BadArgument(kProgram, why); }

int Make(int argc, char** argv) {
  kestra::seed::BuildOptions options;
  bool quiet = false;
  // Parsing starts at argv[2], after the program name and "make". Every option except --quiet
  // takes the next argument as its value, and a repeated single-value option keeps its last value.
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quiet") {
      quiet = true;
      continue;
    }
    // A value-taking option given last on the line is refused here, not read past argc.
    if (i + 1 >= argc) return BadArguments(std::string(arg) + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--files") {
      options.files_dir = value;
    } else if (arg == "--out") {
      options.out_dir = value;
    } else if (arg == "--torrent") {
      options.torrent_name = value;
    } else if (arg == "--config") {
      options.config_path = value;
    } else if (arg == "--block-size") {
      // Text that is not a 32-bit decimal is refused, and so is 0, which the message's range 1 to
      // 4294967295 reflects.
      if (!zelt::ParseDecimalU32(value, options.block_size) || options.block_size == 0) {
        return BadArguments("--block-size " + value + " is not a number of bytes from 1 to 4294967295");
      }
    } else if (arg == "--cdn") {
      zelt::TorrentCdn cdn;
      // --cdn and --tracker are parsed as they arrive, so a malformed one stops the run before
      // anything is built; each valid repeat is appended.
      if (!kestra::seed::ParseCdnOption(value, cdn)) return BadArguments("--cdn " + value + " is not URL or URL<FACTOR>");
      options.cdns.push_back(cdn);
    } else if (arg == "--tracker") {
      zelt::TorrentTracker tracker;
      if (!kestra::seed::ParseTrackerOption(value, tracker)) return BadArguments("--tracker " + value + " is not IP:PORT");
      options.trackers.push_back(tracker);
    } else if (arg == "--delete") {
      options.delete_names.push_back(value);
    } else {
      return BadArguments("unknown option " + std::string(arg));
    }
  }
  std::string error;
  // Rules that span several options are left to CheckOptions, which runs once all arguments have
  // been read.
  if (!kestra::seed::CheckOptions(options, error)) return BadArguments(error);
  kestra::cli::ProgressLine progress("seed", stderr, quiet);
  // The callback captures progress by reference, so it is only valid while Build runs inside this
  // function. The total is set on every call, so a total that Build reports late still reaches the
  // line.
  options.progress = [&progress](std::uint64_t done, std::uint64_t total) {
    progress.SetTotal(total);
    progress.Set(done);
  };
  kestra::seed::BuildReport report;
  const bool built = kestra::seed::Build(options, report, error);
  // Finish runs whether or not the build succeeded, so the progress line is closed before the
  // error or the summary is printed.
  progress.Finish();
  if (!built) {
    std::fprintf(stderr, "kestra-seed: %s\n", error.c_str());
    return 1;
  }
  // The summary goes to stdout and errors to stderr. The 64-bit counts are cast to unsigned long
  // long to match %llu.
  std::printf("%s: %u files, %llu blocks, %llu bytes; seed %s\n", report.torrent_path.c_str(), report.files,
              static_cast<unsigned long long>(report.parts), static_cast<unsigned long long>(report.total_bytes),
              report.seed_path.c_str());
  return 0;
}

int List(int argc, char** argv) {
  // Exactly three arguments: program, "list" and one BASEDIR/NAME path.
  if (argc != 3) return BadArguments("list takes one BASEDIR/NAME");
  std::string text, error;
  const bool ok = kestra::seed::Describe(argv[2], text, error);
  // Describe's text is printed even when it fails, and stdout is flushed before the error is
  // written. On a shared terminal, the partial listing therefore appears ahead of the message.
  std::fputs(text.c_str(), stdout);
  if (!ok) {
    std::fflush(stdout);
    std::fprintf(stderr, "kestra-seed: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // When the shared helper returns an exit code, as it does for --help and --version, main exits
  // with it. Otherwise argv[1] selects the command.
  if (auto code = kestra::cli::StandardOption(kProgram, argc, argv)) return *code;
  if (argc < 2) return BadArguments("no command");
  const std::string_view command = argv[1];
  if (command == "make") return Make(argc, argv);
  if (command == "list") return List(argc, argv);
  return BadArguments("unknown command " + std::string(command));
}
