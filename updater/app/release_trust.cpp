/*
 * Turns the signing library's verdicts into the updater's refusals and the texts shown for them.
 * It also loads the release key file and keeps the last accepted publication time on disk. A list
 * or installer manifest is checked against the key, the address path and a time window; a
 * downloaded file is then checked against the size and SHA-256 its manifest entry gives.
 */
#include "updater/app/release_trust.h"

#include <algorithm>
#include <chrono>

#include "platform/fs.h"
#include "shared/signing/document_check.h"

namespace kestra::app {
namespace {

namespace fs = platform::fs;

// Longest text of the remembered time: a decimal of at most 18 digits.
constexpr std::size_t kMaxAcceptedTimeBytes = 32;

// The path a manifest names for an address: the one the core and the
// release tool compute, doubled slashes merged as the server merges them.
std::string UrlPath(std::string_view url) { return signing::ServerPath(url); }

// One refusal for each verdict; a value outside the switch is treated as a malformed manifest.
TrustRefusal RefusalOf(signing::DocumentTrust trust) {
  switch (trust) {
    case signing::DocumentTrust::Ok: return TrustRefusal::None;
    case signing::DocumentTrust::Malformed: return TrustRefusal::ManifestMalformed;
    case signing::DocumentTrust::TooLarge: return TrustRefusal::ManifestTooLarge;
    case signing::DocumentTrust::NotSigned: return TrustRefusal::NotSigned;
    case signing::DocumentTrust::OtherPath: return TrustRefusal::OtherPath;
    case signing::DocumentTrust::Differs: return TrustRefusal::ListDiffers;
    case signing::DocumentTrust::Expired: return TrustRefusal::Expired;
    case signing::DocumentTrust::Older: return TrustRefusal::Older;
  }
  return TrustRefusal::ManifestMalformed;
}

}  // namespace

// None gives the empty text; the too-many-keys text includes the kMaxPublicKeys limit.
std::string TrustRefusalText(TrustRefusal refusal) {
  switch (refusal) {
    case TrustRefusal::None: return {};
    case TrustRefusal::KeyUnreadable: return "无法读取发布公钥release.pub，更新未进行";
    case TrustRefusal::TooManyKeys:
      return "发布公钥release.pub中的公钥超过" + std::to_string(signing::kMaxPublicKeys) + "个，更新未进行";
    case TrustRefusal::ManifestMissing: return "更新列表没有签名，更新未进行";
    case TrustRefusal::ManifestMalformed: return "更新列表的签名文件已损坏，更新未进行";
    case TrustRefusal::ManifestTooLarge: return "更新列表的签名文件过大，更新未进行";
    case TrustRefusal::NotSigned: return "更新列表的签名无效，更新未进行";
    case TrustRefusal::OtherPath: return "更新列表的签名属于另一个列表，更新未进行";
    case TrustRefusal::Expired: return "更新列表的签名已过期，更新未进行";
    case TrustRefusal::Older: return "更新列表比本机已接受的列表旧，更新未进行";
    case TrustRefusal::ListDiffers: return "更新列表与其签名不符，更新未进行";
    case TrustRefusal::PackageUnlisted: return "更新包未经签名，更新未进行";
  }
  return {};
}

// The file name is joined onto install_root without a separator. A key file that exists but cannot
// be read gives present true with no keys and the reader's error.
ReleaseKey LoadReleaseKey(std::string_view install_root) {
  ReleaseKey result;
  const std::string path = std::string(install_root) + kReleaseKeyFile;
  result.present = fs::Exists(path);
  if (!result.present) return result;
  signing::KeyFileRead read = signing::ReadPublicKeyFile(path);
  result.error = read.error;
  result.keys = std::move(read.keys);
  return result;
}

// No key file means no signing is required; a present file refuses only when it gave no keys,
// split by whether the reader hit the key limit.
TrustRefusal KeyRefusal(const ReleaseKey& key) {
  if (!key.present || !key.keys.empty()) return TrustRefusal::None;
  return key.error == signing::KeyFileError::TooManyKeys ? TrustRefusal::TooManyKeys : TrustRefusal::KeyUnreadable;
}

// Reads at most 32 bytes and takes digits up to the first newline. A missing file, any other
// character, or a value that could overflow on the next digit gives 0; an empty file gives 0 too.
std::int64_t ReadAcceptedTime(std::string_view install_root) {
  std::string text;
  if (!fs::ReadWholeFile(std::string(install_root) + kAcceptedTimeFile, text, kMaxAcceptedTimeBytes)) return 0;
  std::int64_t value = 0;
  for (char c : text) {
    if (c == '\n') break;
    if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) return 0;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Writes a temporary file, syncs it, moves it over the old one and syncs the directory, so a kill
// leaves the old value or the new one whole. The chain stops at the first failing step and returns
// false.
bool WriteAcceptedTime(std::string_view install_root, std::int64_t published_ms) {
  const std::string file = std::string(install_root) + kAcceptedTimeFile;
  const std::string temp = file + ".new";
  return fs::WriteWholeFile(temp, std::to_string(published_ms) + "\n") && fs::SyncFile(temp) &&
         fs::MoveFile(temp, file, true) && fs::SyncDirectory(install_root);
}

// The manifest is kept only when the verdict is Ok; refusal is then None.
SignedListCheck CheckSignedManifest(const std::vector<signing::PublicKey>& keys, std::string_view manifest_text,
                                    std::string_view url, std::int64_t now_ms, std::int64_t accepted_ms) {
  const signing::TimeWindow window{now_ms, accepted_ms};
  signing::ManifestCheck read = signing::CheckManifest(keys, manifest_text, UrlPath(url), &window);
  SignedListCheck check;
  check.refusal = RefusalOf(read.trust);
  if (read.trust == signing::DocumentTrust::Ok)
    check.manifest = std::make_shared<const signing::ReleaseManifest>(std::move(read.manifest));
  return check;
}

// A valid manifest must also name the exact list bytes; otherwise it is dropped as ListDiffers.
SignedListCheck CheckSignedList(const std::vector<signing::PublicKey>& keys, std::string_view manifest_text,
                                std::string_view list_url, std::string_view list_body, std::int64_t now_ms,
                                std::int64_t accepted_ms) {
  SignedListCheck check = CheckSignedManifest(keys, manifest_text, list_url, now_ms, accepted_ms);
  if (check.manifest != nullptr && !signing::NamesBytes(*check.manifest, list_body)) {
    check.manifest.reset();
    check.refusal = TrustRefusal::ListDiffers;
  }
  return check;
}

// The first patch, in list order, whose path the manifest does not name; null when all are named.
const PatchEntry* FirstUnlisted(const signing::ReleaseManifest& manifest, const std::vector<PatchEntry>& patches) {
  for (const PatchEntry& patch : patches)
    if (manifest.Find(UrlPath(patch.url)) == nullptr) return &patch;
  return nullptr;
}

namespace {

// The size is compared first, so a wrong length is refused without hashing. A partial digest is
// completed first, and a mismatch there falls back to a full hash capped at the signed size.
FileCheck CheckFile(std::uint64_t expected_size, const signing::Sha256Digest& expected, const std::string& file,
                    const PartialDigest* partial) {
  std::optional<std::uint64_t> size = fs::FileSize(file);
  if (!size) return FileCheck::Unreadable;
  if (*size != expected_size) return FileCheck::WrongSize;
  if (partial != nullptr) {
    std::optional<signing::FileDigest> digest = FinishSha256OfFile(file, *partial, expected_size);
    if (digest && digest->size == expected_size && digest->sha256 == expected) return FileCheck::Ok;
  }
  // Never read past the signed size, should the file grow meanwhile.
  std::optional<signing::FileDigest> digest = signing::Sha256OfFile(file, expected_size);
  if (!digest) return FileCheck::Unreadable;
  return digest->size == expected_size && digest->sha256 == expected ? FileCheck::Ok : FileCheck::WrongDigest;
}

}  // namespace

FileCheck CheckDownloadedFile(const signing::ReleaseManifest& manifest, std::string_view url,
                              const std::string& file, const PartialDigest* partial) {
  const signing::ManifestFile* entry = manifest.Find(UrlPath(url));
  if (entry == nullptr) return FileCheck::Unlisted;
  return CheckFile(entry->size, entry->sha256, file, partial);
}

FileCheck CheckSignedDocument(const signing::ReleaseManifest& manifest, const std::string& file,
                              const PartialDigest* partial) {
  return CheckFile(manifest.size, manifest.sha256, file, partial);
}

// Installer wording for manifest-level refusals; key and other refusals reuse the list texts.
std::string InstallerRefusalText(TrustRefusal refusal) {
  switch (refusal) {
    case TrustRefusal::ManifestMissing: return "资料片安装程序没有签名，更新未进行";
    case TrustRefusal::ManifestMalformed: return "资料片安装程序的签名文件已损坏，更新未进行";
    case TrustRefusal::ManifestTooLarge: return "资料片安装程序的签名文件过大，更新未进行";
    case TrustRefusal::NotSigned: return "资料片安装程序的签名无效，更新未进行";
    case TrustRefusal::OtherPath: return "资料片安装程序的签名属于另一个文件，更新未进行";
    case TrustRefusal::Expired: return "资料片安装程序的签名已过期，更新未进行";
    default: return TrustRefusalText(refusal);
  }
}

std::string PackageRefusedText(std::string_view name) {
  return "更新包" + std::string(name) + "与签名不符，已删除，更新未进行";
}

std::string InstallerRefusedText(std::string_view name) {
  return "资料片安装程序" + std::string(name) + "与签名不符，已删除，更新未进行";
}

// Milliseconds of the system clock since its epoch.
std::int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace kestra::app
