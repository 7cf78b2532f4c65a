// kestra-pack: the release engineers' tool for patch packages.
//
// Its commands and options are documented once, in kUsage below.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/charset.h"
#include "shared/cli/command_line.h"
#include "shared/cli/progress_line.h"
#include "tools/pack/apply_command.h"
#include "tools/pack/package_builder.h"
#include "updater/config/settings.h"
#include "updater/patch/bz_update_helper.h"
#include "updater/patch/package_format.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  kestra-pack make --old DIR --new DIR --version X.Y.Z [--micro N]\n"
    "                   [--magic DU1T|ZB1T] [--move-list FILE] [-o FILE] [--quiet]\n"
    "  kestra-pack list --version X.Y.Z FILE\n"
    "  kestra-pack apply --root DIR [--micro N] [--flags N] [--log-dir DIR]\n"
    "                    --version X.Y.Z [--quiet] FILE\n"
    "  kestra-pack --help | --version\n"
    "options:\n"
    "  --old DIR        installation before the package (make)\n"
    "  --new DIR        installation after it (make)\n"
    "  --version X.Y.Z  the version the package brings (after a command)\n"
    "  --micro N        micro patch N of that version\n"
    "  --magic M        package header, DU1T (default) or ZB1T\n"
    "  --move-list FILE moves to record in the package\n"
    "  -o FILE          where make writes (default: the package's own name)\n"
    "  --root DIR       the installation apply changes\n"
    "  --flags N        resource sets present (default: probed like the updater)\n"
    "  --log-dir DIR    where apply writes its log (default: the installation)\n"
    "  --quiet          no progress line (it is drawn only on a terminal anyway)\n";

constexpr kestra::cli::Program kProgram{"kestra-pack", kUsage};

// Reports a bad argument through kestra::cli::BadArgument and returns its result, which the
// callers use as the exit code.
int Bad(const std::string& why) { return kestra::cli::BadArgument(kProgram, why); }

// Options keep only their last value, because Parse assigns over earlier ones.
struct Arguments {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  bool quiet = false;
};

// Scans from argv[2], after the program and its command. A known option takes the next argument as
// its value even when that begins with "-", and fails when none is left. --quiet is a flag only
// where takes_quiet is set and is unknown elsewhere. Any other word starting with "-" is refused,
// and the rest are positional. For "make --old a --quiet x" with takes_quiet, options holds
// --old=a, quiet is set and x is positional.
bool Parse(int argc, char** argv, const std::vector<std::string_view>& known, Arguments& out,
           bool takes_quiet = false) {
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (takes_quiet && arg == "--quiet") {
      out.quiet = true;
      continue;
    }
    bool matched = false;
    for (std::string_view name : known) {
      if (arg != name) continue;
      if (i + 1 >= argc) {
        Bad(std::string(arg) + " needs a value");
        return false;
      }
      out.options[std::string(name)] = argv[++i];
      matched = true;
      break;
    }
    if (matched) continue;
    if (arg.starts_with("-")) {
      Bad("unknown option " + std::string(arg));
      return false;
    }
    out.positional.emplace_back(arg);
  }
  return true;
}

// Base 0 lets strtol read "0x10" as 16 and "010" as 8. Empty text, or anything left after the
// number, is refused.
bool ParseInt(const std::string& text, long& value) {
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 0);
  return !text.empty() && end != nullptr && *end == '\0';
}

bool VersionOption(const Arguments& args, std::uint32_t& version) {
  const auto found = args.options.find("--version");
  if (found == args.options.end()) {
    Bad("--version X.Y.Z is required");
    return false;
  }
  version = kestra::config::ParseVersion(found->second);
  // A result of 0 from ParseVersion is treated as an unreadable version.
  if (version == 0) {
    Bad("bad version " + found->second);
    return false;
  }
  return true;
}

bool IntOption(const Arguments& args, const char* name, long& value) {
  const auto found = args.options.find(name);
  // An absent option leaves value at the caller's default and is not an error.
  if (found == args.options.end()) return true;
  if (!ParseInt(found->second, value)) {
    Bad(std::string(name) + " needs a number");
    return false;
  }
  return true;
}

int Make(int argc, char** argv) {
  Arguments args;
  if (!Parse(argc, argv, {"--old", "--new", "--version", "--micro", "--magic", "--move-list", "-o"},
             args, true))
    return 2;
  kestra::pack::BuildOptions options;
  // make defaults to micro 0, while apply defaults to -1.
  long micro = 0;
  if (!VersionOption(args, options.version) || !IntOption(args, "--micro", micro)) return 2;
  if (args.options.count("--old") == 0) return Bad("--old DIR is required");
  if (args.options.count("--new") == 0) return Bad("--new DIR is required");
  // make takes no positional argument. Without -o, the output path is left to BuildOptions'
  // default.
  if (!args.positional.empty()) return Bad("stray argument " + args.positional[0]);
  options.old_dir = args.options["--old"];
  options.new_dir = args.options["--new"];
  options.micro = static_cast<int>(micro);
  if (args.options.count("--magic") != 0) options.magic = args.options["--magic"];
  if (args.options.count("--move-list") != 0) options.move_list_file = args.options["--move-list"];
  if (args.options.count("-o") != 0) options.output = args.options["-o"];

  kestra::cli::ProgressLine progress("make", stderr, args.quiet);
  // The total arrives with every call, so it is set each time before the count. The lambda holds
  // progress by reference, so it is valid only while this function runs.
  options.progress = [&progress](std::uint64_t done, std::uint64_t total) {
    progress.SetTotal(total);
    progress.Set(done);
  };
  kestra::pack::BuildReport report;
  std::string error;
  const bool built = kestra::pack::BuildPackage(options, report, error);
  // The progress line is finished on both outcomes, before either the error or the summary is
  // printed.
  progress.Finish();
  if (!built) {
    std::fprintf(stderr, "kestra-pack: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s: %d added, %d modified, %d deleted, %d moved\n", report.output.c_str(),
              report.added, report.modified, report.deleted, report.moved);
  return 0;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Prints one tab-separated line per section (kind, name, data length) until ReadSection returns
// null. end_flag then tells a clean end (exit 0) from a read error (exit 1).
int List(int argc, char** argv) {
  Arguments args;
  if (!Parse(argc, argv, {"--version"}, args)) return 2;
  std::uint32_t version = 0;
  if (!VersionOption(args, version)) return 2;
  if (args.positional.size() != 1) return Bad("list takes one FILE");
  const std::string& path = args.positional[0];
  kestra::patch::BzUpdateHelper reader;
  if (!reader.Open(version, BaseName(path), path)) {
    // The reader's messages are GBK text and are converted to UTF-8 before printing.
    std::fprintf(stderr, "%s\n", platform::charset::GbkToUtf8(reader.error_text()).c_str());
    return 1;
  }
  for (;;) {
    const std::uint8_t* record = reader.ReadSection();
    if (record == nullptr) {
      if (reader.end_flag()) return 0;
      // Lines already listed go out before the error, because stdout may be buffered while stderr
      // is not.
      std::fflush(stdout);
      std::fprintf(stderr, "%s\n", platform::charset::GbkToUtf8(reader.error_text()).c_str());
      return 1;
    }
    const kestra::patch::SectionView section = kestra::patch::ViewSection(record);
    std::string kind;
    if (section.kind == kestra::patch::kKindModi) {
      kind = "MODI";
    } else if (section.kind == kestra::patch::kKindAddf) {
      kind = "ADDF";
    } else {
      // Kinds other than MODI and ADDF are printed as hex, for example 0x00000012.
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08X", section.kind);
      kind = hex;
    }
    // The name is printed by its length, so it need not end in a NUL.
    std::printf("%s\t%.*s\t%u\n", kind.c_str(), static_cast<int>(section.name.size()),
                section.name.data(), section.data_length);
  }
}

int Apply(int argc, char** argv) {
  Arguments args;
  if (!Parse(argc, argv, {"--root", "--micro", "--version", "--flags", "--log-dir"}, args, true))
    return 2;
  kestra::pack::ApplyOptions options;
  // -1 for both matches ApplyOptions' defaults. For --flags it means the resource sets are probed
  // as start-up does.
  long micro = -1;
  long flags = -1;
  if (!VersionOption(args, options.version) || !IntOption(args, "--micro", micro) ||
      !IntOption(args, "--flags", flags))
    return 2;
  if (args.options.count("--root") == 0) return Bad("--root DIR is required");
  if (args.positional.size() != 1) return Bad("apply takes one FILE");
  options.root = args.options["--root"];
  options.micro_argument = static_cast<int>(micro);
  options.flags_override = flags;
  // An empty log_dir makes RunApply log under the installation root.
  options.log_dir = args.options.count("--log-dir") ? args.options["--log-dir"] : std::string();
  options.package = args.positional[0];
  kestra::cli::ProgressLine progress("apply", stderr, args.quiet);
  options.progress = [&progress](std::uint64_t done, std::uint64_t total) {
    progress.SetTotal(total);
    progress.Set(done);
  };
  const bool applied = kestra::pack::RunApply(options);
  progress.Finish();
  return applied ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Returns an exit code when StandardOption has handled the arguments itself, as for the --help
  // and --version forms in kUsage.
  if (auto code = kestra::cli::StandardOption(kProgram, argc, argv)) return *code;
  if (argc < 2) return Bad("no command");
  const std::string_view command = argv[1];
  // The command is argv[1], and each handler parses its options from argv[2] on.
  if (command == "make") return Make(argc, argv);
  if (command == "list") return List(argc, argv);
  if (command == "apply") return Apply(argc, argv);
  return Bad("unknown command " + std::string(command));
}
