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

namespace test {

struct RunSettings {
  std::size_t concurrency = 1;
  std::size_t filtered_out = 0;
  std::chrono::milliseconds warn_after{60'000};  // the "running for over 60 seconds" note
};

// Answers whether every test passed.
bool run_tests(const Options& options, const std::vector<TestDescAndFn>& tests,
               const RunSettings& settings, Output& out);

}  // namespace test
