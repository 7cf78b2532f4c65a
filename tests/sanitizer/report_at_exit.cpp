// Linked into every test program of a sanitizer build.
//
// A report from a thread that is still running while the program ends (a
// worker a test abandoned) races the program's exit: the exit may win with
// code 0 and lose the report, or meet the leak check's stop of every thread
// halfway through the report and hang. So the program's end waits while a
// report is being written: the report then ends the program with its failing
// code. A report that cannot finish still ends it, by SIGALRM.
#include <atomic>
#include <cstdlib>

#include <unistd.h>

namespace {

// Writing a report takes well under this even on a loaded machine.
constexpr unsigned kReportBoundSeconds = 30;

std::atomic<bool> g_reporting{false};

void OnReport() {
  g_reporting.store(true);
  alarm(kReportBoundSeconds);
}

void WaitWhileReporting() {
  while (g_reporting.load()) pause();
}

// Before the leak check at exit (registered earlier, so it runs later)...
const bool g_waits_before_leak_check = [] {
  std::atexit(WaitWhileReporting);
  return true;
}();

// ...and after it, just before the process goes.
__attribute__((destructor)) void WaitBeforeTheEnd() { WaitWhileReporting(); }

}  // namespace

// The sanitizers' hooks: AddressSanitizer calls this before it writes a
// report, ThreadSanitizer after.
extern "C" void __asan_on_error() { OnReport(); }
extern "C" void __tsan_on_report(const void*) { OnReport(); }
