// kestra-release: publishes one version into an update server's root.
//
// Its commands and options are documented once, in kUsage below.
//
// Exit 0 when published, 1 when the server's state or a builder refused it,
// 2 for bad arguments.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "tools/release/keys.h"
#include "shared/cli/command_line.h"
#include "tools/release/patch_list_document.h"
#include "tools/release/publish.h"

namespace {

constexpr const char* kUsage =
    "usage: kestra-release publish --www ROOT --old OLDTREE --new NEWTREE --version X.Y.Z\n"
    "                              [--micro N] [--list PATH] [--url http://HOST:PORT]\n"
    "                              [--block-size BYTES] [--tracker IP:PORT]...\n"
    "                              [--sharing 0|1|2] [--countdown SECONDS] [--quiet]\n"
    "                              [--key NAME.key] [--valid-days DAYS]\n"
    "       kestra-release keygen --out NAME\n"
    "       kestra-release sign --www ROOT --file PATH --key NAME.key [--valid-days DAYS]\n"
    "       kestra-release --help | --version\n"
    "  --list     the patch list inside ROOT (default tqm/btpatch_list6.txt)\n"
    "  --url      where ROOT is served; needed when the list has no #bturl yet\n"
    "  --micro    builds micro patch N of the list's last version (no list line)\n"
    "  --sharing, --countdown  the list's control line (a new list gets 1 and 120)\n"
    "  --key      signs the list: its manifest goes beside it (list + \".sig\")\n"
    "  --valid-days  how long the signed list stays valid (default 30; 0: expired at once)\n"
    "  keygen     writes an Ed25519 key pair NAME.key (private) and NAME.pub\n"
    "  sign       signs one file inside ROOT on its own (a pack installer): PATH + \".sig\"\n"
    "  --quiet    no progress lines of the builders (drawn only on a terminal anyway)\n";

constexpr kestra::cli::Program kProgram{"kestra-release", kUsage};

constexpr long kMaxBlockSize = 64l << 20;
// The updater cuts a longer countdown to this; refusing it here keeps the
// list saying what players will see.
constexpr long kMaxCountdown = 600;
constexpr long kMaxValidDays = 3650;

int Bad(const std::string& why) { return kestra::cli::BadArgument(kProgram, why); }

bool Number(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  value = std::strtol(text.c_str(), nullptr, 10);
  return value >= low && value <= high;
}

std::string DirectoryOfProgram() {
  std::string self = platform::process::CurrentExecutablePath();
  std::size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

}  // namespace

int Keygen(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[2]) != "--out" || argv[3][0] == '\0')
    return Bad("keygen needs --out NAME");
  std::string fingerprint, error;
  if (!kestra::release::MakeKeyPair(argv[3], fingerprint, error)) {
    std::fprintf(stderr, "kestra-release: %s\n", error.c_str());
    return 1;
  }
  std::printf("wrote %s.key (private) and %s.pub\n  fingerprint %s\n", argv[3], argv[3], fingerprint.c_str());
  return 0;
}

int Sign(int argc, char** argv) {
  using namespace kestra::release;
  std::map<std::string, std::string> values;
  for (int i = 2; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg != "--www" && arg != "--file" && arg != "--key" && arg != "--valid-days")
      return Bad("unknown option " + arg);
    if (i + 1 >= argc) return Bad(arg + " needs a value");
    if (values.count(arg) != 0) return Bad(arg + " given twice");
    values[arg] = argv[i + 1];
  }
  for (const char* required : {"--www", "--file", "--key"})
    if (values.count(required) == 0) return Bad(std::string("sign: ") + required + " is required");
  if (!platform::fs::IsDirectory(values["--www"])) return Bad("--www " + values["--www"] + " is not a directory");
  if (!IsSafeRelativePath(values["--file"]))
    return Bad("--file " + values["--file"] + " must be a relative path inside ROOT");
  long days = kDefaultValidForMs / (24 * 3600 * 1000);
  if (values.count("--valid-days") != 0 && !Number(values["--valid-days"], 0, kMaxValidDays, days))
    return Bad("--valid-days needs days from 0 to " + std::to_string(kMaxValidDays));
  std::string error, manifest;
  std::optional<kestra::signing::PrivateKey> key = LoadPrivateKey(values["--key"], error);
  if (!key) return Bad("--key: " + error);
  if (!SignFile(values["--www"], values["--file"], *key, days * 24ll * 3600 * 1000, manifest, error)) {
    std::fprintf(stderr, "kestra-release: %s\n", error.c_str());
    return 1;
  }
  std::printf("signed  %s\n  key     %s\n", manifest.c_str(), key->Public().Fingerprint().c_str());
  return 0;
}

int main(int argc, char** argv) {
  using namespace kestra::release;
  if (auto code = kestra::cli::StandardOption(kProgram, argc, argv)) return *code;
  if (argc >= 2 && std::string_view(argv[1]) == "keygen") return Keygen(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == "sign") return Sign(argc, argv);
  if (argc < 2 || std::string_view(argv[1]) != "publish")
    return Bad(argc < 2 ? "no command" : std::string("unknown command ") + argv[1]);

  static const std::vector<std::string_view> kSingle = {
      "--www", "--old", "--new", "--version", "--micro", "--list",
      "--url", "--block-size", "--sharing", "--countdown", "--key", "--valid-days"};
  std::map<std::string, std::string> values;
  PublishOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quiet") {
      options.quiet = true;
      continue;
    }
    if (i + 1 >= argc) return Bad(arg.starts_with("--") ? arg + " needs a value" : "stray " + arg);
    if (arg == "--tracker") {
      options.trackers.push_back(argv[++i]);
      continue;
    }
    bool known = false;
    for (std::string_view name : kSingle) known = known || arg == name;
    if (!known) return Bad("unknown option " + arg);
    if (values.count(arg) != 0) return Bad(arg + " given twice");
    values[arg] = argv[++i];
  }
  for (const char* required : {"--www", "--old", "--new", "--version"})
    if (values.count(required) == 0) return Bad(std::string(required) + " is required");

  for (const char* folder : {"--www", "--old", "--new"})
    if (!platform::fs::IsDirectory(values[folder]))
      return Bad(std::string(folder) + " " + values[folder] + " is not a directory");
  options.www_root = values["--www"];
  options.old_tree = values["--old"];
  options.new_tree = values["--new"];
  std::optional<std::uint32_t> version = ParseStrictVersion(values["--version"]);
  if (!version) return Bad("--version " + values["--version"] + " is not X.Y.Z (255.255.65535 at most, not 0.0.0)");
  options.version = *version;
  long number = 0;
  if (values.count("--micro") != 0) {
    if (!Number(values["--micro"], 1, 0x7FFFFFFF, number))
      return Bad("--micro needs a number from 1 on");
    options.micro = static_cast<int>(number);
  }
  if (values.count("--list") != 0) {
    if (!IsSafeRelativePath(values["--list"]))
      return Bad("--list " + values["--list"] + " must be a relative path inside ROOT");
    options.list_path = values["--list"];
  }
  if (values.count("--url") != 0) {
    if (!IsServerBaseUrl(values["--url"]))
      return Bad("--url " + values["--url"] + " is not an http://HOST[:PORT] address");
    options.url = values["--url"];
  }
  if (values.count("--block-size") != 0) {
    if (!Number(values["--block-size"], 1024, kMaxBlockSize, number))
      return Bad("--block-size needs a number of bytes from 1024 to " + std::to_string(kMaxBlockSize));
    options.block_size = static_cast<std::uint32_t>(number);
  }
  if (values.count("--sharing") != 0) {
    if (!Number(values["--sharing"], 0, 2, number)) return Bad("--sharing is 0, 1 or 2");
    options.sharing_mode = static_cast<int>(number);
  }
  if (values.count("--countdown") != 0) {
    if (!Number(values["--countdown"], 0, kMaxCountdown, number))
      return Bad("--countdown needs seconds from 0 to " + std::to_string(kMaxCountdown));
    options.countdown_seconds = static_cast<int>(number);
  }
  for (const std::string& tracker : options.trackers) {
    if (tracker.find(':') == std::string::npos || tracker.find_first_of(" \t") != std::string::npos)
      return Bad("--tracker " + tracker + " is not IP:PORT");
  }
  if (values.count("--valid-days") != 0) {
    if (!Number(values["--valid-days"], 0, kMaxValidDays, number))
      return Bad("--valid-days needs days from 0 to " + std::to_string(kMaxValidDays));
    if (values.count("--key") == 0) return Bad("--valid-days needs --key");
    options.valid_for_ms = number * 24 * 3600 * 1000;
  }
  if (values.count("--key") != 0) {
    std::string error;
    options.key = LoadPrivateKey(values["--key"], error);
    if (!options.key) return Bad("--key: " + error);
  }
  options.tool_dir = DirectoryOfProgram();

  PublishResult result;
  std::string error;
  if (!Publish(options, result, error)) {
    std::fprintf(stderr, "kestra-release: %s\n", error.c_str());
    return 1;
  }
  const std::string what = options.micro > 0 ? "micro patch " + std::to_string(options.micro) + " of " +
                                                  values["--version"]
                                            : values["--version"];
  std::printf("published %s\n  package %s\n  task    %s\n  list    %s\n", what.c_str(),
              result.package_url.c_str(), result.task_url.c_str(), result.list_path.c_str());
  if (!result.manifest_path.empty())
    std::printf("  signed  %s\n  key     %s\n", result.manifest_path.c_str(),
                options.key->Public().Fingerprint().c_str());
  return 0;
}
