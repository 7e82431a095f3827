// The block written when a thread panics:
//   "\nthread 'NAME' (TID) panicked at FILE:LINE:COL:\nMESSAGE\n"
// followed, after the first panic of the process only, by the note on
// TEST_BACKTRACE. It goes to the thread's capture when there is one, else to
// standard error.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "runtime/panic.hpp"

namespace test {

class PanicReporter {
 public:
  PanicReporter();

  // `location` empty: the exception carried none.
  void report(std::string_view thread_name, std::string_view location, std::string_view message);
  void report(std::string_view thread_name, const runtime::Panic& panic);

 private:
  bool backtrace_requested_;
  std::atomic<bool> note_written_{false};
};

// "FILE:LINE:COL"
std::string describe(const runtime::SourceLocation& location);

}  // namespace test
