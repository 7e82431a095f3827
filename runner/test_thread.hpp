// The body each test's thread runs: the test function called, a panic or
// exception it raises reported and turned into its result, what it printed
// captured, and the result sent to the run loop (run.hpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "runner/capture.hpp"
#include "runner/options.hpp"
#include "runner/panic_report.hpp"
#include "runner/report.hpp"
#include "runner/test.hpp"

namespace test {

using Clock = std::chrono::steady_clock;

// Finished tests travel from their threads to the main thread.
class ResultQueue {
 public:
  void push(CompletedTest test) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(test));
    }
    ready_.notify_one();
  }

  // Waits until a result arrives or `deadline` passes (then absent).
  std::optional<CompletedTest> pop(std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto arrived = [&] { return !queue_.empty(); };
    if (deadline) {
      if (!ready_.wait_until(lock, *deadline, arrived)) return std::nullopt;
    } else {
      ready_.wait(lock, arrived);
    }
    CompletedTest test = std::move(queue_.front());
    queue_.pop_front();
    return test;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CompletedTest> queue_;
};

// What the loop and its test threads share. Each thread holds it, so a test
// that --fail-fast leaves running can still finish after the loop has gone.
struct RunShared {
  explicit RunShared(const Options& options) : options(options) {}
  const Options options;
  PanicReporter panics;
  ResultQueue results;
};

// Runs test `id` on the calling thread and pushes its result.
void run_on_this_thread(std::size_t id, const TestDescAndFn& test, RunShared& shared);

}  // namespace test
