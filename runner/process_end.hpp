// What reaches the terminal when a test ends the whole process.
//
// A test that dies of a signal (SIGABRT from a failed assert or
// std::terminate, SIGSEGV, SIGBUS, SIGFPE, SIGILL) would take its captured
// output, the runtime's last message among it, down with the process. The
// runner's handler writes the output captured so far by the running tests,
// the dying one's first, to standard error as the failures section shows it
//
//   ---- NAME stdout ----
//   TEXT
//
// with nothing but write(2), then hands the signal to the handler installed
// before the runner's (a sanitizer's or the application's) or lets it take
// its default action: the exit status is the signal's, as without the runner.
// The runner's own stack overflow report (thread.hpp) comes first.
//
// A test that calls exit, quick_exit, _exit or _Exit before the run is over
// would end it with that status, 0 included, leaving tests unreported. The
// output captured so far is written the same way, followed by
//
//   error: test NAME ended the process with exit(0) before the run finished
//
// and the process ends with 101. exit and quick_exit are met in their
// handlers; _exit and _Exit, which run none, are wrapped (see interpose.hpp).
#pragma once

#include <string_view>

namespace test {

class Sink;

// Once, before any test thread starts.
void install_process_end_handlers();

// For exit's handlers and the wrapped _exit and _Exit (interpose.hpp):
// when a test thread (not the main thread, nor a fork's child) ends the
// process before the run is over, writes the outputs and the error line and
// ends the process with 101. `status`: null when not known (quick_exit).
void ending_process(std::string_view how, const int* status);

// Marks the run over: from here on, ending the process is the runner's doing.
void end_of_run();

// While alive, the calling thread runs the test `name` (text that outlives
// it), capturing into `sink` (null: not capturing).
class RunningTest {
 public:
  RunningTest(std::string_view name, Sink* sink);
  ~RunningTest();
  RunningTest(const RunningTest&) = delete;
  RunningTest& operator=(const RunningTest&) = delete;

  // Before its output is taken: from here on it is not shown.
  void finish();

 private:
  int slot_;  // -1: more tests at once than the table holds; not shown
};

}  // namespace test
