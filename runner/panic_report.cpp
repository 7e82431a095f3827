#include "runner/panic_report.hpp"

#include <unistd.h>

#include <cstdlib>

#include "runner/capture.hpp"

namespace test {

PanicReporter::PanicReporter() {
  const char* value = std::getenv("TEST_BACKTRACE");
  backtrace_requested_ = value != nullptr && std::string_view(value) != "0";
}

std::string describe(const runtime::SourceLocation& location) {
  return std::string(location.file_name()) + ":" + std::to_string(location.line()) + ":" +
         std::to_string(location.column());
}

void PanicReporter::report(std::string_view thread_name, std::string_view location,
                           std::string_view message) {
  std::string block =
      "\nthread '" + std::string(thread_name) + "' (" + std::to_string(gettid()) + ") panicked";
  block += location.empty() ? std::string() : " at " + std::string(location);
  block += ":\n" + std::string(message) + "\n";
  // C++ exceptions carry no trace of where they were thrown, so a requested
  // backtrace has nothing to show; the note is left out then.
  if (!backtrace_requested_ && !note_written_.exchange(true)) {
    block += "note: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n";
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
