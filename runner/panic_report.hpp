// The block written when a thread panics:
//   "\nthread 'NAME' (TID) panicked at FILE:LINE:COL:\nMESSAGE\n"
// An exception other than runtime::Panic has no position; its block reads
//   "\nthread 'NAME' (TID) panicked:\nTYPE: WHAT\n"
// With TEST_BACKTRACE the backtrace of the throw follows the block (see
// backtrace.hpp), or "note: no backtrace was recorded for this exception"
// when its throw recorded none (an exception passed on from another thread,
// or made by std::make_exception_ptr); without it, the first block of the process alone is
// followed by the note on TEST_BACKTRACE. The block goes to the thread's
// capture when there is one, else to standard error, in one piece.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "runner/backtrace.hpp"
#include "tarvine/panic.hpp"

namespace test {

class PanicReporter {
 public:
  PanicReporter();

  // `location` empty: the exception carried none. Called while handling the
  // exception, whose backtrace (if its throw recorded one) follows the block.
  void report(std::string_view thread_name, std::string_view location, std::string_view message);
  void report(std::string_view thread_name, const runtime::Panic& panic);

 private:
  BacktraceStyle backtrace_;
  // Held from the decision on the note until the block is written, so that
  // no other block comes between the first block and its note.
  std::mutex note_lock_;
  bool note_written_ = false;
};

// "FILE:LINE:COL"
std::string describe(const runtime::SourceLocation& location);

}  // namespace test
