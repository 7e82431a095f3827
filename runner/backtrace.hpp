// Backtraces of panic sites for TEST_BACKTRACE. C++ exceptions carry no trace
// of where they were thrown, so the runner wraps the throw itself
// (__cxa_throw): while backtraces are on, each throw records its call stack
// on the throwing thread, and the panic report prints it after the block:
//
//   stack backtrace:
//      0: runtime::panic(std::string, runtime::SourceLocation)
//                at runtime/panic.hpp:67:3
//      1: fixture::seal_reports_progress_then_fails()
//                at runner/tests/fixture.cpp:62:17
//   note: Some details are omitted, run with `TEST_BACKTRACE=full` for a verbose backtrace.
//
// The short form runs from the throw to the test function; `full` shows every
// frame with its address.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "runner/test.hpp"

namespace test {

enum class BacktraceStyle { Off, Short, Full };

// From TEST_BACKTRACE: unset or "0" off, "full" full, anything else short.
BacktraceStyle backtrace_style();

// The return addresses recorded when `thrown` (the exception object) was
// thrown on this thread, innermost first; nullptr: the last throw on this
// thread. Empty when backtraces are off or the throw happened elsewhere.
std::vector<void*> thrown_frames(const void* thrown);
// A `thrown` that matches no throw, for a thread ended without one
// (pthread_exit, cancellation).
inline constexpr char NOT_THROWN = 0;

// "stack backtrace:\n" and the frames, then the note of the short form.
std::string format_backtrace(std::span<void* const> frames, BacktraceStyle style);

// Calls `fn` after forgetting the thread's earlier throws; a short backtrace
// ends above this frame.
TestOutcome call_test_function(StaticTestFn fn);

}  // namespace test
