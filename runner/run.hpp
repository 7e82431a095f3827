// The run loop: each selected test on a thread of its own, never more at once
// than the concurrency, results back to the main thread over a queue, and
// every event handed to the reporter.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "runner/options.hpp"
#include "runner/output.hpp"
#include "runner/test.hpp"
#include "runner/thread.hpp"

namespace test {

struct RunSettings {
  std::size_t concurrency = 1;
  std::size_t filtered_out = 0;
  std::chrono::milliseconds warn_after{60'000};  // the "running for over 60 seconds" note
  // Starts a test's thread; the loop's own tests put one here that fails.
  decltype(&spawn_test_thread) spawn = spawn_test_thread;
};

enum class RunEnd {
  Passed,
  Failed,
  // Failed with tests still running on detached threads (--fail-fast): the
  // process must end without running exit handlers under them.
  FailedTestsRunning,
};

// Raises runtime::Panic when a test thread cannot be started, once the tests
// already running have finished and been reported.
RunEnd run_tests(const Options& options, const std::vector<TestDescAndFn>& tests,
                 const RunSettings& settings, Output& out);

}  // namespace test
