// The downloader core from its start to its end.
//
//   1. Start-up (RunDownloaderCore): interrupts ignored, crash handlers, the
//      parameters (ParseParameters; without a download directory or an
//      HttpUrl there is nothing to do and the process ends), the log. The
//      services are created and registered in this order (service_catalog.h):
//      ConfigService, FileSystem, NetworkService, P2PClient, StatRecorder,
//      MonitorService, P2PService. The parent process is watched, the control
//      channel opened (the console pipes, or the loopback port of
//      "InteractivePort"), and the driver runs the services' phases
//      (framework/service_driver.h) on the main thread.
//   2. Init: every service at once, in registration order.
//   3. Start, retried every 10 ms until each service is done; a service
//      answers "not yet" while a service it needs has not started:
//        ConfigService    needs nobody.
//        FileSystem       after ConfigService. Fetches the torrent (state 5
//                         GET_SEED_MD5, 6 on failure), the server
//                         configuration, and the seed unless the local one
//                         checks out (8 DOWNLOAD_SEED_FILE, 9 on failure);
//                         registers the files (11 CREATE_FILE) and, without
//                         resume data, scans them all (12 ALL_FILE_CHECK_MD5).
//                         Only generating the resume data: it is written and
//                         the driver stopped.
//        NetworkService   after ConfigService: the advertised address.
//        P2PClient        after ConfigService, NetworkService, FileSystem:
//                         makes the block scheduler that the HTTP threads
//                         and the peer links share (every block's holder,
//                         the peers' availability counts), starts the HTTP
//                         download threads unless everything is complete,
//                         the user manager and the tracker login, then
//                         state 14 DOWNLOADING. The user manager speaks
//                         the peer messages over three parts: the
//                         connector (peer port, connects, eviction, bans),
//                         the links' books (handshake, what each peer has,
//                         the request window, its waiting requests) and
//                         the links' side of the block scheduler.
//        StatRecorder     after the four above.
//        MonitorService   after FileSystem and P2PClient.
//        P2PService       after ConfigService, NetworkService, StatRecorder,
//                         P2PClient; from here on commands are read.
//      Every state change goes through ConfigService::SetState, which also
//      sends "P2PState". States 1-4, 7, 10 and 13 are never set by this core.
//   4. Run, every 10 ms until the driver is stopped. Among others:
//        P2PClient        looks once at the pending writes and holds both
//                         kinds of source back while there are too many;
//                         ticks the tracker and the user manager (the
//                         connector's next connects and its time-outs,
//                         every link's window filled with the scheduler's
//                         picks, waiting requests served, completed blocks
//                         announced); stops the HTTP threads once every
//                         file is complete, the links keep serving.
//        StatRecorder     once a second: measures the rates and detects
//                         completion (every byte complete while in state 14):
//                         deletes the info files when "DeleteDownloadInfo"
//                         is set, sets 15 DOWNLOAD_COMPLETED and reports.
//        P2PService       executes up to 256 command lines per cycle.
//   5. "quit": the command reader gives up the HTTP reports at once (the
//      statistics query and the report posts; one in flight ends, none
//      starts), so that nothing slow stands before the shutdown. Then
//      P2PService records the end, stops the driver and finishes its Run;
//      the Run phase ends at the next cycle. Stop runs in the reverse
//      order of the started services (P2PService first: 16 TO_QUIT, its
//      window thread joined, 17 QUIT; P2PClient stops the HTTP threads;
//      NetworkService joins its workers; FileSystem writes what is queued
//      and the resume data), then Release in the reverse order of Init. The
//      driver frees the services, the channel is closed, the parent watch,
//      crash handlers and log are undone, and the process ends with 0.
//      "restart" only ends the reading of commands (after the diagnostic
//      report, when reports are on); the services keep running.
//      Whenever the parent process ends, the process ends at once with 0.
//
// Threads: the main thread runs every phase of every service (and so all of
// Start's fetches and scans). Beside it: the parent watch; the reader of
// the standard input (console channel); the HTTP download threads
// ("HttpDownloadThreadNum", P2PClient); the write thread of the files
// (FileSystem, back-ends 1 and 2, from the first queued write); the resume
// data saver (from the first written part); the user manager's worker that
// takes large blocks from peers into the store (from the first such block);
// the verify pool of a full scan (during Start only); NetworkService's
// fetch of the server configuration and its address picker; P2PService's
// window thread (power events); the monitor component's view, when
// "showp2p" opens it.
#pragma once

#include <string>
#include <vector>

namespace zelt {

// Runs the program with its arguments (args[0] the program path); the result
// is the exit code, always 0.
int RunDownloaderCore(const std::vector<std::string>& args);

}  // namespace zelt
