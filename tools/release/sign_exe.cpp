/*
 * Signs a Windows program in place by running an external signer on it. SignWindowsProgram refuses
 * a missing file, or one without a full 64-byte header that starts with "MZ". It builds the
 * signer's arguments with SignCommandLine and runs the signer hidden, with its output captured to
 * a log beside the file. The signature is made in a ".signing" copy, which replaces the original
 * only after the signer exits 0 within the time limit and the copy exists. The signer's captured
 * output, shortened by LastLines, is added to the error.
 */
#include "tools/release/sign_exe.h"

#include <cstdio>

#include "platform/file_stream.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kestra::release {
namespace {

// A Windows program starts with the DOS header: "MZ", 64 bytes at least.
bool LooksLikeWindowsProgram(const std::string& path) {
  std::FILE* file = platform::fs::OpenReadStream(path);
  if (file == nullptr) return false;
  char header[64] = {};
  // A file shorter than 64 bytes reads fewer bytes and is refused even when it starts with "MZ".
  const std::size_t got = std::fread(header, 1, sizeof header, file);
  std::fclose(file);
  return got == sizeof header && header[0] == 'M' && header[1] == 'Z';
}

std::string LastLines(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // For example, 5000 bytes of output become "..." followed by the last 4096 bytes.
  if (text.size() > kMaxSignerMessage) text = "..." + text.substr(text.size() - kMaxSignerMessage);
  return text;
}

}  // namespace

std::vector<std::string> SignCommandLine(const CodeSigningOptions& options, const std::string& input,
                                         const std::string& output) {
  std::vector<std::string> argv{options.signer, "sign"};
  // When pkcs12_file is set it takes precedence, and certificate_file and key_file are not passed
  // at all.
  if (!options.pkcs12_file.empty()) {
    argv.insert(argv.end(), {"-pkcs12", options.pkcs12_file});
  } else {
    argv.insert(argv.end(), {"-certs", options.certificate_file, "-key", options.key_file});
  }
  // Only the password file's path is passed, so the password itself never appears in the
  // arguments.
  if (!options.password_file.empty()) argv.insert(argv.end(), {"-readpass", options.password_file});
  argv.insert(argv.end(), {"-h", "sha256"});
  if (!options.description.empty()) argv.insert(argv.end(), {"-n", options.description});
  if (!options.url.empty()) argv.insert(argv.end(), {"-i", options.url});
  if (!options.timestamp_url.empty()) argv.insert(argv.end(), {"-ts", options.timestamp_url});
  argv.insert(argv.end(), {"-in", input, "-out", output});
  return argv;
}

bool SignWindowsProgram(const CodeSigningOptions& options, const std::string& path, std::string& error) {
  if (!platform::fs::Exists(path)) {
    error = path + ": no such file";
    return false;
  }
  if (!LooksLikeWindowsProgram(path)) {
    error = path + ": not a Windows program (no MZ header)";
    return false;
  }
  const std::string signed_copy = path + ".signing";
  const std::string messages = path + ".signing.log";
  // A leftover copy from an earlier run is removed first, so the Exists check below cannot mistake
  // it for this signer's output.
  platform::fs::RemoveFile(signed_copy);
  platform::process::StartOptions start;
  start.hidden = true;
  start.output_file = messages;
  std::optional<platform::process::Pid> pid = platform::process::Start(SignCommandLine(options, path, signed_copy), start);
  if (!pid) {
    error = "cannot run " + options.signer + " (Debian package osslsigncode)";
    return false;
  }
  std::optional<int> code = platform::process::Wait(*pid, kSignExeTimeoutMs);
  // On timeout the signer is killed and then waited for without a limit, so it has stopped before
  // its copy and log are removed. code stays empty, which is reported as "took too long".
  if (!code) {
    platform::process::Kill(*pid);
    platform::process::Wait(*pid, -1);
  }
  std::string said;
  // The log is read up to 1 MiB and then removed, whether or not signing worked.
  platform::fs::ReadWholeFile(messages, said, 1u << 20);
  platform::fs::RemoveFile(messages);
  if (!code || *code != 0 || !platform::fs::Exists(signed_copy)) {
    platform::fs::RemoveFile(signed_copy);
    error = path + ": " + options.signer +
            (code ? " failed (exit " + std::to_string(*code) + ")" : " took too long") +
            (said.empty() ? std::string() : ":\n" + LastLines(said));
    return false;
  }
  if (!platform::fs::MoveFile(signed_copy, path, true)) {
    platform::fs::RemoveFile(signed_copy);
    error = path + ": cannot replace it with its signed copy";
    return false;
  }
  return true;
}

}  // namespace kestra::release
