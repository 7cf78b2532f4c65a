// The numbers of the error message that ends a failed update: the player
// quotes them to support, and the message's table gives each its cause and
// advice.
#pragma once

namespace kestra {

// The patch list could not be fetched, or a pack download did not complete.
inline constexpr int kErrorNetwork = 11;
// A patch download did not complete.
inline constexpr int kErrorPatchDownload = 12;
// A download did not fit on the disk of the download folder.
inline constexpr int kErrorDownloadDiskFull = 13;
// A backup or a restore failed and the player gave up.
inline constexpr int kErrorBackup = 21;
// A download could not write its files (a running client holds them).
inline constexpr int kErrorClientRunning = 22;
// A file that a package adds could not be opened and the player gave up.
inline constexpr int kErrorAddFile = 23;
// The installation has a release key and the list was not signed with it
// (missing, forged, for another list, expired, older than one accepted).
inline constexpr int kErrorReleaseRefused = 31;
// A downloaded package or installer is not the one the signed manifest names.
inline constexpr int kErrorPackageRefused = 32;

}  // namespace kestra
