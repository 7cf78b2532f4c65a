// kestra-release: publishes one version into an update server's root.
//
// Its commands and options are documented once, in kUsage below; each
// command is one entry of kCommands and one small function.
//
// Exit 0 when done, 1 when the server's state, a builder or the self-check
// refused it, 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "shared/cli/command_line.h"
#include "tools/release/keys.h"
#include "tools/release/pack_installer.h"
#include "tools/release/patch_list_document.h"
#include "tools/release/publish.h"
#include "tools/release/refresh.h"
#include "tools/release/sign_exe.h"
#include "updater/config/urls.h"

namespace {

using namespace kestra::release;

// The help text carried by kProgram; the OptionSpec of each command below decides what is really
// accepted.
constexpr const char* kUsage =
    "usage: kestra-release publish --www ROOT --old OLDTREE --new NEWTREE --version X.Y.Z\n"
    "                              [--micro N] [--list PATH] [--url http://HOST:PORT[/PATH]]\n"
    "                              [--block-size BYTES] [--tracker IP:PORT]...\n"
    "                              [--sharing 0|1|2] [--countdown SECONDS] [--quiet]\n"
    "                              [--key NAME.key] [--valid-days DAYS]\n"
    "       kestra-release pack --www ROOT --installer FILE --url http://HOST:PORT/PATH/NAME\n"
    "                           [--key NAME.key] [--valid-days DAYS] [--list PATH]\n"
    "                           [--block-size BYTES] [--tracker IP:PORT]... [--quiet]\n"
    "       kestra-release refresh --www ROOT --key NAME.key [--valid-days DAYS] [--list PATH]\n"
    "       kestra-release keygen --out NAME\n"
    "       kestra-release sign --www ROOT --file PATH --key NAME.key [--valid-days DAYS]\n"
    "                           [--url http://HOST:PORT[/PATH]]\n"
    "       kestra-release sign-exe (--cert CERT --key KEY | --pkcs12 FILE) [--pass-file FILE]\n"
    "                               [--name TEXT] [--url URL] [--timestamp URL] PROGRAM...\n"
    "       kestra-release --help | --version\n"
    "  --list     the patch list inside ROOT (default tqm/btpatch_list6.txt)\n"
    "  --url      where ROOT is served; needed when the list has no #bturl yet\n"
    "  --new      only read: the package is made from a copy whose update.ini says\n"
    "             Version=X.Y.Z and, with --micro N, SubVersion=N (left out without);\n"
    "             a tree whose update.ini says another value is refused\n"
    "  --micro    builds micro patch N of the list's last version (no list line)\n"
    "  --sharing, --countdown  the list's control line (a new list gets 1 and 120)\n"
    "  --key      signs the list: its manifest goes beside it (list + \".sig\"); the\n"
    "             root is then read back as the updater and the core read it\n"
    "  --valid-days  how long the signed list stays valid (default 30; 0: expired at once)\n"
    "  pack       publishes a pack installer at --url (update.ini's ExpUrl): the\n"
    "             installer, its task in burrow/ beside it, with --key both signed;\n"
    "             ROOT is served at the list's #bturl, else at the url's server root\n"
    "  refresh    signs the current list again, valid from now for --valid-days\n"
    "             (run it daily with a short validity)\n"
    "  keygen     writes an Ed25519 key pair NAME.key (private) and NAME.pub\n"
    "  sign       signs one file inside ROOT on its own (a pack installer): PATH + \".sig\";\n"
    "             the root's address comes from --url, else the list's #bturl\n"
    "  sign-exe   signs the Windows programs (kestra.exe, kestra-downloader.exe,\n"
    "             p2plog.dll) in place with the studio's code-signing certificate\n"
    "             through osslsigncode (Authenticode, SHA-256): a certificate chain and\n"
    "             its key, or a PKCS#12 file; --pass-file holds the key's password;\n"
    "             --name and --url are shown with the signature, --timestamp names an\n"
    "             RFC 3161 time-stamp server\n"
    "  --quiet    no progress lines of the builders (drawn only on a terminal anyway)\n";

constexpr kestra::cli::Program kProgram{"kestra-release", kUsage};

// 64 MiB, the upper bound of --block-size for publish and pack; the lower bound is 1024.
constexpr long kMaxBlockSize = 64l << 20;
// The updater cuts a longer countdown to this; refusing it here keeps the
// list saying what players will see.
constexpr long kMaxCountdown = 600;
// Ten years of days is the most --valid-days accepts.
constexpr long kMaxValidDays = 3650;
// 86,400,000 ms per day, so --valid-days 30 becomes 2,592,000,000 ms.
constexpr long kMsPerDay = 24l * 3600 * 1000;

// Argument errors go through the shared command-line helper with kProgram, which returns the code
// the command exits with.
int Bad(const std::string& why) { return kestra::cli::BadArgument(kProgram, why); }

// Used for refusals after the arguments were accepted: one line on stderr and exit code 1.
int Failed(const std::string& why) {
  std::fprintf(stderr, "kestra-release: %s\n", why.c_str());
  return 1;
}

// Digits only, so signs, spaces and empty text fail before strtol, and the 12-digit cap keeps the
// number below 10^12. With bounds 1..10, "007" gives 7 and true, while "11" gives false after
// value was set.
bool Number(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::strtol(text.c_str(), nullptr, 10);
  return value >= low && value <= high;
}

// Returns the running program's path up to its last '/', or "." when there is none; publish and
// pack pass it on as tool_dir.
std::string DirectoryOfProgram() {
  std::string self = platform::process::CurrentExecutablePath();
  std::size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

// The options of one command: "--name value" pairs given once, "--tracker"
// as often as wanted, "--quiet" alone.
struct Arguments {
  // Each option that takes one value, mapped to the value given.
  std::map<std::string, std::string> values;
  std::vector<std::string> trackers;
  bool quiet = false;
  bool has(const std::string& name) const { return values.count(name) != 0; }
  // at() throws for an absent option, so callers index only options that are required or already
  // checked with has().
  const std::string& operator[](const std::string& name) const { return values.at(name); }
};

// single lists options taking one value at most once, and required those that must appear. The
// flag also admits repeatable --tracker and bare --quiet.
struct OptionSpec {
  std::set<std::string> single;
  std::vector<std::string> required;
  bool takes_trackers_and_quiet = false;
};

// nullopt when the arguments are good; else the exit code of the complaint.
std::optional<int> Parse(int argc, char** argv, const std::string& command, const OptionSpec& spec,
                         Arguments& args) {
  // Starts at argv[2] because argv[1] is the command. Every accepted option except --quiet takes
  // the next argument as its value, even one starting with "--".
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (spec.takes_trackers_and_quiet && arg == "--quiet") {
      args.quiet = true;
      continue;
    }
    // Text starting with "--" is reported as an unknown option, anything else as a stray word.
    if (spec.single.count(arg) == 0 && !(spec.takes_trackers_and_quiet && arg == "--tracker"))
      return arg.starts_with("--") ? Bad("unknown option " + arg) : Bad("stray " + arg);
    if (i + 1 >= argc) return Bad(arg + " needs a value");
    if (arg == "--tracker") {
      args.trackers.push_back(argv[++i]);
      continue;
    }
    if (args.has(arg)) return Bad(arg + " given twice");
    args.values[arg] = argv[++i];
  }
  // Required options are checked only after the whole line is parsed, so an unknown option is
  // reported before a missing one.
  for (const std::string& required : spec.required)
    if (!args.has(required)) return Bad(command + ": " + required + " is required");
  return std::nullopt;
}

// Without --valid-days, valid_for_ms is left untouched and the caller's default stands. The option
// is refused without --key.
std::optional<int> ReadValidDays(const Arguments& args, std::int64_t& valid_for_ms) {
  if (!args.has("--valid-days")) return std::nullopt;
  long days = 0;
  if (!Number(args["--valid-days"], 0, kMaxValidDays, days))
    return Bad("--valid-days needs days from 0 to " + std::to_string(kMaxValidDays));
  if (!args.has("--key")) return Bad("--valid-days needs --key");
  valid_for_ms = days * kMsPerDay;
  return std::nullopt;
}

// Without --key, key stays empty; a bad key file stops the command here, before any work is done.
std::optional<int> ReadKey(const Arguments& args, std::optional<kestra::signing::PrivateKey>& key) {
  if (!args.has("--key")) return std::nullopt;
  std::string error;
  key = LoadPrivateKey(args["--key"], error);
  if (!key) return Bad("--key: " + error);
  return std::nullopt;
}

// Every caller lists --www as required, so this lookup finds it.
std::optional<int> ReadRoot(const Arguments& args, std::string& www_root) {
  if (!platform::fs::IsDirectory(args["--www"])) return Bad("--www " + args["--www"] + " is not a directory");
  www_root = args["--www"];
  return std::nullopt;
}

// Without --list, list_path keeps whatever value the caller started with.
std::optional<int> ReadListPath(const Arguments& args, std::string& list_path) {
  if (!args.has("--list")) return std::nullopt;
  if (!IsSafeRelativePath(args["--list"]))
    return Bad("--list " + args["--list"] + " must be a relative path inside ROOT");
  list_path = args["--list"];
  return std::nullopt;
}

std::optional<int> ReadUrl(const Arguments& args, std::string& url) {
  if (!args.has("--url")) return std::nullopt;
  if (!IsServerBaseUrl(args["--url"]))
    return Bad("--url " + args["--url"] + " is not an http://HOST[:PORT][/PATH] address");
  url = args["--url"];
  return std::nullopt;
}

// The options that shape the package, its task and the list line.
std::optional<int> ReadBuildOptions(const Arguments& args, PublishOptions& options) {
  // Publish, the only caller, requires --old, --new and --version, so these lookups find them.
  for (const char* folder : {"--old", "--new"})
    if (!platform::fs::IsDirectory(args[folder])) return Bad(std::string(folder) + " " + args[folder] + " is not a directory");
  options.old_tree = args["--old"];
  options.new_tree = args["--new"];
  std::optional<std::uint32_t> version = ParseStrictVersion(args["--version"]);
  if (!version) return Bad("--version " + args["--version"] + " is not X.Y.Z (255.255.65535 at most, not 0.0.0)");
  options.version = *version;
  long number = 0;
  if (args.has("--micro")) {
    // Micro patches count from 1; without --micro, options.micro keeps its default.
    if (!Number(args["--micro"], 1, 0x7FFFFFFF, number)) return Bad("--micro needs a number from 1 on");
    options.micro = static_cast<int>(number);
  }
  if (args.has("--block-size")) {
    if (!Number(args["--block-size"], 1024, kMaxBlockSize, number))
      return Bad("--block-size needs a number of bytes from 1024 to " + std::to_string(kMaxBlockSize));
    options.block_size = static_cast<std::uint32_t>(number);
  }
  if (args.has("--sharing")) {
    if (!Number(args["--sharing"], 0, 2, number)) return Bad("--sharing is 0, 1 or 2");
    options.sharing_mode = static_cast<int>(number);
  }
  if (args.has("--countdown")) {
    if (!Number(args["--countdown"], 0, kMaxCountdown, number))
      return Bad("--countdown needs seconds from 0 to " + std::to_string(kMaxCountdown));
    options.countdown_seconds = static_cast<int>(number);
  }
  options.trackers = args.trackers;
  for (const std::string& tracker : options.trackers)
    if (tracker.find(':') == std::string::npos || tracker.find_first_of(" \t") != std::string::npos)
      return Bad("--tracker " + tracker + " is not IP:PORT");
  options.quiet = args.quiet;
  return std::nullopt;
}

// The Read steps run in order and the first complaint ends the command, so every argument error
// comes before Publish runs.
int PublishCommand(int argc, char** argv) {
  const OptionSpec spec{{"--www", "--old", "--new", "--version", "--micro", "--list", "--url", "--block-size",
                         "--sharing", "--countdown", "--key", "--valid-days"},
                        {"--www", "--old", "--new", "--version"},
                        true};
  Arguments args;
  PublishOptions options;
  if (auto code = Parse(argc, argv, "publish", spec, args)) return *code;
  if (auto code = ReadRoot(args, options.www_root)) return *code;
  if (auto code = ReadBuildOptions(args, options)) return *code;
  if (auto code = ReadListPath(args, options.list_path)) return *code;
  if (auto code = ReadUrl(args, options.url)) return *code;
  if (auto code = ReadValidDays(args, options.valid_for_ms)) return *code;
  if (auto code = ReadKey(args, options.key)) return *code;
  options.tool_dir = DirectoryOfProgram();

  PublishResult result;
  std::string error;
  if (!Publish(options, result, error)) return Failed(error);
  // A micro patch is named "micro patch N of X.Y.Z"; otherwise just the version is shown.
  const std::string what =
      options.micro > 0 ? "micro patch " + std::to_string(options.micro) + " of " + args["--version"] : args["--version"];
  std::printf("published %s\n  package %s\n  task    %s\n  list    %s\n", what.c_str(), result.package_url.c_str(),
              result.task_url.c_str(), result.list_path.c_str());
  // A manifest path is printed only when Publish returned one, together with the fingerprint of
  // the key from --key.
  if (!result.manifest_path.empty())
    std::printf("  signed  %s\n  key     %s\n  checked as the updater and the core check it\n",
                result.manifest_path.c_str(), options.key->Public().Fingerprint().c_str());
  return 0;
}

int RefreshCommand(int argc, char** argv) {
  // refresh requires --key, so options.key is set once ReadKey returns, and its fingerprint can be
  // printed.
  const OptionSpec spec{{"--www", "--key", "--valid-days", "--list"}, {"--www", "--key"}, false};
  Arguments args;
  RefreshOptions options;
  if (auto code = Parse(argc, argv, "refresh", spec, args)) return *code;
  if (auto code = ReadRoot(args, options.www_root)) return *code;
  if (auto code = ReadListPath(args, options.list_path)) return *code;
  if (auto code = ReadValidDays(args, options.valid_for_ms)) return *code;
  if (auto code = ReadKey(args, options.key)) return *code;
  RefreshResult result;
  std::string error;
  if (!Refresh(options, result, error)) return Failed(error);
  // The days shown are valid_for_ms divided back by kMsPerDay.
  std::printf("signed  %s\n  valid for %lld days\n  key     %s\n  checked as the updater and the core check it\n",
              result.manifest_path.c_str(), static_cast<long long>(options.valid_for_ms / kMsPerDay),
              options.key->Public().Fingerprint().c_str());
  return 0;
}

int KeygenCommand(int argc, char** argv) {
  // Accepts exactly "keygen --out NAME" with a non-empty NAME; any other form is refused.
  if (argc != 4 || std::string_view(argv[2]) != "--out" || argv[3][0] == '\0') return Bad("keygen needs --out NAME");
  std::string fingerprint, error;
  if (!MakeKeyPair(argv[3], fingerprint, error)) return Failed(error);
  std::printf("wrote %s.key (private) and %s.pub\n  fingerprint %s\n", argv[3], argv[3], fingerprint.c_str());
  return 0;
}

// Where the root of a file to sign is served: --url, else the list's
// "#bturl", else the server's own root.
std::string SignedRootBase(const std::string& www_root, const std::string& url, const std::string& list_path) {
  // --url wins. Otherwise an unreadable or unparsable list yields an empty base, as does a list
  // without a task base.
  if (!url.empty()) return url;
  std::string text, ignored;
  PatchListDocument list;
  if (platform::fs::ReadWholeFile(www_root + "/" + list_path, text, kMaxPatchListBytes) && list.Parse(text, ignored))
    return list.TaskBase().value_or(std::string());
  return {};
}

int SignCommand(int argc, char** argv) {
  const OptionSpec spec{{"--www", "--file", "--key", "--valid-days", "--url", "--list"}, {"--www", "--file", "--key"},
                        false};
  Arguments args;
  if (auto code = Parse(argc, argv, "sign", spec, args)) return *code;
  ServedRoot root;
  // These defaults stand unless --list or --valid-days override them.
  std::string url, list_path = kDefaultListPath;
  std::int64_t valid_for_ms = kDefaultValidForMs;
  std::optional<kestra::signing::PrivateKey> key;
  if (auto code = ReadRoot(args, root.www_root)) return *code;
  if (!IsSafeRelativePath(args["--file"]))
    return Bad("--file " + args["--file"] + " must be a relative path inside ROOT");
  if (auto code = ReadUrl(args, url)) return *code;
  if (auto code = ReadListPath(args, list_path)) return *code;
  if (auto code = ReadValidDays(args, valid_for_ms)) return *code;
  if (auto code = ReadKey(args, key)) return *code;
  root.base = SignedRootBase(root.www_root, url, list_path);
  while (!root.base.empty() && root.base.back() == '/') root.base.pop_back();
  std::string error, manifest;
  // key is set here because sign requires --key.
  if (!SignFile(root, args["--file"], *key, valid_for_ms, manifest, error)) return Failed(error);
  std::printf("signed  %s\n  key     %s\n", manifest.c_str(), key->Public().Fingerprint().c_str());
  return 0;
}

int PackCommand(int argc, char** argv) {
  const OptionSpec spec{{"--www", "--installer", "--url", "--key", "--valid-days", "--list", "--block-size"},
                        {"--www", "--installer", "--url"},
                        true};
  Arguments args;
  PackOptions options;
  std::string list_path = kDefaultListPath;
  if (auto code = Parse(argc, argv, "pack", spec, args)) return *code;
  if (auto code = ReadRoot(args, options.www_root)) return *code;
  if (auto code = ReadListPath(args, list_path)) return *code;
  if (auto code = ReadValidDays(args, options.valid_for_ms)) return *code;
  if (auto code = ReadKey(args, options.key)) return *code;
  options.url = args["--url"];
  // Whitespace is refused before SplitUrl checks the address's form.
  if (options.url.find_first_of(" \t\r\n") != std::string::npos || !kestra::config::SplitUrl(options.url).ok())
    return Bad("--url " + options.url + " is not an http://HOST[:PORT]/PATH address");
  // An empty url argument is passed so only the list's #bturl counts as where ROOT is served;
  // --url itself cannot stand in for it.
  const std::string listed = SignedRootBase(options.www_root, "", list_path);
  // An empty result means --url is not below the listed base. That is reported with exit code 1,
  // since the server's state refuses it.
  options.base = PackBase(options.url, listed);
  if (options.base.empty())
    return Failed("--url " + options.url + " is not below " + listed + ", where the list says ROOT is served");
  options.installer = args["--installer"];
  long number = 0;
  // Uses the same limits as publish for --block-size and --tracker.
  if (args.has("--block-size")) {
    if (!Number(args["--block-size"], 1024, kMaxBlockSize, number))
      return Bad("--block-size needs a number of bytes from 1024 to " + std::to_string(kMaxBlockSize));
    options.block_size = static_cast<std::uint32_t>(number);
  }
  options.trackers = args.trackers;
  for (const std::string& tracker : options.trackers)
    if (tracker.find(':') == std::string::npos || tracker.find_first_of(" \t") != std::string::npos)
      return Bad("--tracker " + tracker + " is not IP:PORT");
  options.quiet = args.quiet;
  options.tool_dir = DirectoryOfProgram();

  PackResult result;
  std::string error;
  if (!PublishPack(options, result, error)) return Failed(error);
  std::printf("published %s\n  installer %s\n  task      %s\n", options.url.c_str(), result.installer_path.c_str(),
              result.task_url.c_str());
  if (!result.manifest_path.empty())
    std::printf("  signed    %s\n  key       %s\n", result.manifest_path.c_str(),
                options.key->Public().Fingerprint().c_str());
  return 0;
}

int SignExeCommand(int argc, char** argv) {
  // Maps each option to the CodeSigningOptions field it fills, so one loop assigns every field
  // through a pointer to member.
  const std::map<std::string, std::string CodeSigningOptions::*> options{
      {"--cert", &CodeSigningOptions::certificate_file}, {"--key", &CodeSigningOptions::key_file},
      {"--pkcs12", &CodeSigningOptions::pkcs12_file},    {"--pass-file", &CodeSigningOptions::password_file},
      {"--name", &CodeSigningOptions::description},      {"--url", &CodeSigningOptions::url},
      {"--timestamp", &CodeSigningOptions::timestamp_url}};
  CodeSigningOptions signing;
  std::set<std::string> given;
  std::vector<std::string> programs;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Any word not starting with "--" is a program to sign, wherever it stands on the line.
    if (!arg.starts_with("--")) {
      programs.push_back(arg);
      continue;
    }
    auto option = options.find(arg);
    if (option == options.end()) return Bad("unknown option " + arg);
    // An empty value is refused here, unlike in Parse.
    if (i + 1 >= argc || argv[i + 1][0] == '\0') return Bad(arg + " needs a value");
    if (!given.insert(arg).second) return Bad(arg + " given twice");
    signing.*(option->second) = argv[++i];
  }
  const bool pair = given.count("--cert") || given.count("--key");
  // With --pkcs12, neither --cert nor --key may appear; without it, both are needed. So "--pkcs12
  // p --key k" fails, "--cert c --key k" passes, and "--cert c" alone fails.
  if (given.count("--pkcs12") ? pair : !(given.count("--cert") && given.count("--key")))
    return Bad("sign-exe needs --cert and --key, or --pkcs12");
  if (programs.empty()) return Bad("sign-exe: no program to sign");
  // Programs are signed in the given order. The first failure exits with 1, and programs already
  // signed stay signed.
  for (const std::string& program : programs) {
    std::string error;
    if (!SignWindowsProgram(signing, program, error)) return Failed(error);
    std::printf("signed  %s\n", program.c_str());
  }
  return 0;
}

// run receives the whole argv, and each command reads its own options from argv[2] on.
struct Command {
  std::string_view name;
  int (*run)(int argc, char** argv);
};

const Command kCommands[] = {
    {"publish", PublishCommand},
    {"refresh", RefreshCommand},
    {"keygen", KeygenCommand},
    {"sign", SignCommand},
    {"pack", PackCommand},
    {"sign-exe", SignExeCommand},
};

}  // namespace

// StandardOption is consulted first, so --help and --version work without a command; a returned
// code ends the program.
int main(int argc, char** argv) {
  if (auto code = kestra::cli::StandardOption(kProgram, argc, argv)) return *code;
  if (argc < 2) return Bad("no command");
  // argv[1] must match a name exactly, and the first matching entry of kCommands runs.
  for (const Command& command : kCommands)
    if (command.name == argv[1]) return command.run(argc, argv);
  return Bad(std::string("unknown command ") + argv[1]);
}
