// Signs the Windows programs of a release (kestra.exe, kestra-downloader.exe,
// p2plog.dll) with the studio's code-signing certificate, through
// osslsigncode (Authenticode, SHA-256). The signature is made into a copy
// beside the file, which replaces the file only when signing succeeded.
#pragma once

#include <string>
#include <vector>

namespace kestra::release {

// The longest signing of one file before it is given up (a time-stamp
// server may be slow).
inline constexpr int kSignExeTimeoutMs = 5 * 60 * 1000;
// Bytes of osslsigncode's complaint shown in an error.
inline constexpr std::size_t kMaxSignerMessage = 4096;

struct CodeSigningOptions {
  // Either a certificate chain and its private key (PEM or DER files) ...
  std::string certificate_file;
  std::string key_file;
  // ... or a PKCS#12 file holding both.
  std::string pkcs12_file;
  // The password of the key or of the PKCS#12 file, read from this file by
  // osslsigncode itself (it never appears on a command line); empty: none.
  std::string password_file;
  // Shown by Windows with the signature: the program's description and the
  // studio's address. Optional.
  std::string description;
  std::string url;
  // An RFC 3161 time-stamp server, so the signature outlives the
  // certificate. Optional.
  std::string timestamp_url;
  // The program that signs; found through PATH.
  std::string signer = "osslsigncode";
};

// The signer's command line that signs input into output.
std::vector<std::string> SignCommandLine(const CodeSigningOptions& options, const std::string& input,
                                         const std::string& output);

// Signs the Windows program at path in place. A file that is not a Windows
// program (no "MZ" header) is refused before anything runs; on failure the
// file is left as it was and error says why.
bool SignWindowsProgram(const CodeSigningOptions& options, const std::string& path, std::string& error);

}  // namespace kestra::release
