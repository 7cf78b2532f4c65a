/*
 * Creates and loads the release signing key files. MakeKeyPair writes a fresh Ed25519 pair as two
 * PEM files without replacing an existing one, and LoadPrivateKey reads one back for signing.
 */
#include "tools/release/keys.h"

#include "platform/fs.h"
#include "platform/private_file.h"

namespace kestra::release {

namespace fs = platform::fs;

bool MakeKeyPair(const std::string& name, std::string& fingerprint, std::string& error) {
  const std::string key_file = name + ".key";
  const std::string pub_file = name + ".pub";
  for (const std::string& file : {key_file, pub_file}) {
    // A link is refused even when its target is missing, so neither name is written through a
    // link.
    if (fs::Exists(file) || fs::IsLink(file)) {
      error = file + " exists already; a key is never overwritten";
      return false;
    }
  }
  std::optional<signing::PrivateKey> key = signing::PrivateKey::Generate();
  const std::string private_pem = key ? key->Pem() : std::string();
  const std::string public_pem = key ? key->Public().Pem() : std::string();
  if (private_pem.empty() || public_pem.empty()) {
    error = "cannot generate an Ed25519 key";
    return false;
  }
  if (!fs::WriteNewPrivateFile(key_file, private_pem)) {
    error = "cannot create " + key_file;
    return false;
  }
  fs::File pub;
  // CreateNew fails if the file appeared meanwhile. On any failure, the private file just written
  // is removed, so no half pair stays.
  if (!pub.Open(pub_file, fs::Access::Write, fs::Disposition::CreateNew) || !pub.WriteAll(public_pem)) {
    pub.Close();
    fs::RemoveFile(key_file);
    error = "cannot create " + pub_file;
    return false;
  }
  fingerprint = key->Public().Fingerprint();
  return true;
}

std::optional<signing::PrivateKey> LoadPrivateKey(const std::string& path, std::string& error) {
  std::string text;
  // A file that is unreadable or larger than signing::kMaxKeyFileBytes is reported as unreadable.
  if (!fs::ReadWholeFile(path, text, signing::kMaxKeyFileBytes)) {
    error = "cannot read the key " + path;
    return std::nullopt;
  }
  std::optional<signing::PrivateKey> key = signing::PrivateKey::FromPem(text);
  if (!key) error = path + " is no Ed25519 private key in PEM form";
  return key;
}

}  // namespace kestra::release
