// Backtraces of panic sites for TEST_BACKTRACE. C++ exceptions carry no trace
// of where they were thrown, so the runner wraps the throw itself
// (__cxa_throw): while backtraces are on, each throw records its call stack
// on the throwing thread, and the panic report prints it after the block:
//
//   stack backtrace:
//      0: runtime::panic(std::string, runtime::SourceLocation)
//                at include/tarvine/panic.hpp:67:3
//      1: fixture::seal_reports_progress_then_fails()
//                at runner/tests/fixture.cpp:62:17
//   note: Some details are omitted, run with `TEST_BACKTRACE=full` for a verbose backtrace.
//
// The short form runs from the throw to the test function; `full` shows every
// frame with its address.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runner/options.hpp"
#include "runner/test.hpp"

namespace test {

// From TEST_BACKTRACE, read once.
BacktraceStyle backtrace_style();

// The call stack recorded when the exception this thread is handling was
// thrown: return addresses from the throw outwards, the first `in_test` of
// them inside the test function (all of them on a thread that runs no test).
struct ThrowBacktrace {
  std::vector<void*> frames;
  std::size_t in_test = 0;
};

// Absent when backtraces are off, when no exception is being handled, or when
// the handled one was not raised by a throw recorded on this thread (another
// thread's exception passed on by std::rethrow_exception, or one made by
// std::make_exception_ptr): never another throw's stack.
std::optional<ThrowBacktrace> handled_exception_backtrace();

// Whether this thread is handling a C++ exception (not the unwinding of
// pthread_exit or cancellation).
bool handling_cxx_exception();

// "stack backtrace:\n" and the frames, then the note of the short form.
std::string format_backtrace(const ThrowBacktrace& trace, BacktraceStyle style);

// For the wrapped throw (interpose.hpp), while backtraces are on: records the
// call stack of the throw of `thrown` on this thread, from `thrower` (the
// return address into the throwing function) outwards.
void record_throw(void* thrown, void* thrower);

// The frame of the runner's call of the test function on this thread
// (null: none); a short backtrace ends above it.
void mark_test_function_frame(const void* frame);

}  // namespace test
