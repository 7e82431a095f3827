/*
 * Builds the block written when a thread panics and sends it out in one piece. Report assembles
 * the header, the message and, if TEST_BACKTRACE asks for it, the backtrace of the exception being
 * handled. Then, under note_lock_, it adds the one-time TEST_BACKTRACE note and writes the block
 * to the thread's capture or to standard error. The Panic overload only formats the location.
 */
#include "runner/panic_report.hpp"

#include <unistd.h>

#include "runner/capture.hpp"

namespace test {

PanicReporter::PanicReporter() : backtrace_(backtrace_style()) {}

std::string describe(const runtime::SourceLocation& location) {
  return std::string(location.file_name()) + ":" + std::to_string(location.line()) + ":" +
         std::to_string(location.column());
}

void PanicReporter::report(std::string_view thread_name, std::string_view location,
                           std::string_view message) {
  std::string block =
      "\nthread '" + std::string(thread_name) + "' (" + std::to_string(gettid()) + ") panicked";
  // An empty location leaves out " at ", so the header ends in "panicked:".
  block += location.empty() ? std::string() : " at " + std::string(location);
  block += ":\n" + std::string(message) + "\n";
  if (backtrace_ != BacktraceStyle::Off) {
    if (auto trace = handled_exception_backtrace()) {
      block += format_backtrace(*trace, backtrace_);
    } else if (handling_cxx_exception()) {
      block += "note: no backtrace was recorded for this exception\n";
    }
  }
  // The backtrace is formatted before the lock is taken, so threads queue only for the note
  // decision and the write.
  std::lock_guard lock(note_lock_);
  if (backtrace_ == BacktraceStyle::Off && !note_written_) {
    block += "note: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n";
    note_written_ = true;
  }
  if (Sink* sink = thread_capture()) {
    sink->append(block);
  } else {
    (void)!::write(STDERR_FILENO, block.data(), block.size());
  }
}

void PanicReporter::report(std::string_view thread_name, const runtime::Panic& panic) {
  report(thread_name, describe(panic.location()), panic.message());
}

}  // namespace test
