// The updater's main dialog (template 102) as every part of the updater
// addresses it: the ids of its controls and the window messages its workers
// post or send to it. Texts and sizes travel as heap blocks that the dialog
// owns from the moment they are posted or sent.
#pragma once

namespace kestra {

inline constexpr int kMainDialogTemplate = 102;

// Controls of template 102.
inline constexpr int kIdDownloadBar = 1000;
inline constexpr int kIdInstallBar = 1001;
inline constexpr int kIdPackageName = 1002;
inline constexpr int kIdTotalSize = 1003;
inline constexpr int kIdStatusLine = 1004;
inline constexpr int kIdDownloaded = 1005;
inline constexpr int kIdProgressLabel = 1006;
inline constexpr int kIdCancel = 1008;
inline constexpr int kIdPatchLink = 1010;
inline constexpr int kIdManualLink = 1011;
inline constexpr int kIdHomeLink = 1012;
inline constexpr int kIdMakerLogo = 1016;
inline constexpr int kIdGameLogo = 1017;
inline constexpr int kIdNewsLink = 1019;
inline constexpr int kIdNotice = 1020;
inline constexpr int kIdForumLink = 1021;
// The dialog's own cancel action (Escape); ignored.
inline constexpr int kIdDialogCancel = 2;

// Messages.
inline constexpr unsigned kMsgStatusText = 1125;        // wParam 0 status, 1 package; lParam text
inline constexpr unsigned kMsgClose = 1126;             // wParam 0 failure/cancel, 1 success
inline constexpr unsigned kMsgCountdown = 1127;         // lParam seconds
inline constexpr unsigned kMsgTotalSize = 2025;         // lParam size block
inline constexpr unsigned kMsgDownloadFinished = 2026;  // the last package has arrived
inline constexpr unsigned kMsgProgress = 2027;          // sent; wParam percent, lParam text or 0
inline constexpr unsigned kMsgPackFinished = 2029;      // the pack installer has arrived
inline constexpr unsigned kMsgNoticeText = 2030;        // lParam text or 0

}  // namespace kestra
