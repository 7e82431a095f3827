#include "runner/run.hpp"

#include <cxxabi.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <typeinfo>

#include "runner/backtrace.hpp"
#include "runner/capture.hpp"
#include "runner/panic_report.hpp"
#include "runner/report.hpp"
#include "runner/thread.hpp"
#include "runner/utf8.hpp"

namespace test {
namespace {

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

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? readable.get() : type.name();
}

TestResult calc_result(const TestDesc& desc, const std::optional<std::string>& panic_message,
                       bool panicked, const TestOutcome& outcome, const Options& options,
                       Duration exec_time) {
  TestResult result;
  switch (desc.should_panic) {
    case ShouldPanic::No:
      if (panicked) {
        result.kind = ResultKind::Failed;
      } else if (outcome.failure) {
        result = {ResultKind::FailedMsg, *outcome.failure};
      }
      break;
    case ShouldPanic::Yes:
    case ShouldPanic::YesWithMessage:
      if (!panicked) {
        result = {ResultKind::FailedMsg, "test did not panic as expected"};
      } else if (desc.should_panic == ShouldPanic::YesWithMessage &&
                 (!panic_message ||
                  panic_message->find(desc.should_panic_expected) == std::string::npos)) {
        result = {ResultKind::FailedMsg,
                  "panic did not contain expected string\n      panic message: `\"" +
                      panic_message.value_or("") + "\"`,\n expected substring: `\"" +
                      std::string(desc.should_panic_expected) + "\"`"};
      }
      break;
  }
  if (result.kind == ResultKind::Ok && options.time_options &&
      options.time_options->error_on_excess &&
      exec_time >= options.time_options->threshold(desc.test_type).critical) {
    result.kind = ResultKind::TimedFail;
  }
  return result;
}

// Runs on the test's own thread.
void run_on_this_thread(std::size_t id, const TestDescAndFn& test, const Options& options,
                        PanicReporter& panics, ResultQueue& results) {
  const std::string name(test.desc.name);
  std::shared_ptr<Sink> captured;
  if (!options.nocapture) captured = std::make_shared<Sink>();
  set_thread_capture(captured);
  TestOutcome outcome;
  bool panicked = false;
  std::optional<std::string> panic_message;
  auto start = Clock::now();
  try {
    outcome = call_test_function(test.testfn);
  } catch (const runtime::Panic& panic) {
    panicked = true;
    panic_message = panic.message();
    panics.report(name, panic);
  } catch (const std::exception& error) {
    // Not raised by a check: no position, so the exception's type says where.
    panicked = true;
    panic_message = type_name(typeid(error)) + ": " + error.what();
    panics.report(name, "", *panic_message, dynamic_cast<const void*>(&error));
  } catch (...) {
    panicked = true;
    panics.report(name, "", "an exception of unknown type", nullptr);
  }
  Duration exec_time = Clock::now() - start;
  set_thread_capture(nullptr);

  CompletedTest done;
  done.id = id;
  done.result = calc_result(test.desc, panic_message, panicked, outcome, options, exec_time);
  if (options.time_options) done.exec_time = exec_time;
  if (captured) done.output = lossy_utf8(captured->take());
  results.push(std::move(done));
}

std::unique_ptr<Reporter> make_reporter(Output& out, const Options& options, bool multithreaded) {
  switch (options.format) {
    case OutputFormat::Terse:
      return make_terse_reporter(out);
    case OutputFormat::Json:
      return make_json_reporter(out, options);
    case OutputFormat::Junit:
      return make_junit_reporter(out);
    default:
      return make_pretty_reporter(out, options, multithreaded);
  }
}

// Fisher-Yates driven by splitmix64, so a seed gives the same order with
// every compiler and standard library.
std::vector<std::size_t> run_order(std::size_t count, std::optional<std::uint64_t> seed) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  if (!seed) return order;
  std::uint64_t state = *seed;
  auto next = [&state] {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  };
  for (std::size_t i = count; i > 1; --i) std::swap(order[i - 1], order[next() % i]);
  return order;
}

std::optional<std::uint64_t> shuffle_seed(const Options& options) {
  if (options.shuffle_seed) return options.shuffle_seed;
  if (!options.shuffle) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                    std::chrono::nanoseconds(1));
}

}  // namespace

bool run_tests(const Options& options, const std::vector<TestDescAndFn>& tests,
               const RunSettings& settings, Output& out) {
  const bool concurrent = settings.concurrency > 1;
  auto reporter = make_reporter(out, options, concurrent);
  RunState state;
  state.options = &options;
  state.total = tests.size();
  state.filtered_out = settings.filtered_out;

  // The deprecated log: one "ok|failed|ignored NAME" line per result.
  std::ofstream log;
  if (options.logfile) {
    std::fputs("warning: `--logfile` is deprecated", stderr);
    std::fflush(stderr);
    log.open(*options.logfile, std::ios::trunc);
    if (!log) {
      std::fprintf(stderr, "\nerror: cannot write the log file %s\n", options.logfile->c_str());
      return false;
    }
  }

  auto seed = shuffle_seed(options);
  std::deque<std::size_t> remaining;
  for (std::size_t id : run_order(tests.size(), seed)) remaining.push_back(id);
  reporter->run_start(tests.size(), seed);

  auto start = Clock::now();
  std::optional<CaptureScope> capture;
  if (!options.nocapture) capture.emplace();
  PanicReporter panics;
  ResultQueue results;
  const std::size_t stack_size = test_thread_stack_size();
  std::map<std::size_t, pthread_t> running;
  std::deque<std::pair<std::size_t, Clock::time_point>> deadlines;  // in start order
  bool stop = false;

  auto launch = [&](std::size_t id) {
    const TestDescAndFn& test = tests[id];
    reporter->test_start(test.desc);
    if (test.desc.ignore || !options.run_tests) {
      CompletedTest ignored;
      ignored.id = id;
      ignored.result.kind = ResultKind::Ignored;
      results.push(std::move(ignored));
      return;
    }
    running[id] = spawn_test_thread(std::string(test.desc.name), stack_size, [&, id] {
      run_on_this_thread(id, tests[id], options, panics, results);
    });
    if (concurrent) deadlines.emplace_back(id, Clock::now() + settings.warn_after);
  };

  auto finish = [&](CompletedTest done) {
    if (auto thread = running.find(done.id); thread != running.end()) {
      join_thread(thread->second);
      running.erase(thread);
    }
    state.record(tests[done.id].desc, done);
    reporter->result(tests[done.id].desc, done, state);
    if (log.is_open()) {
      const ResultKind kind = done.result.kind;
      log << (kind == ResultKind::Ok        ? "ok "
              : kind == ResultKind::Ignored ? "ignored "
                                            : "failed ")
          << tests[done.id].desc.name << '\n'
          << std::flush;
    }
    if (options.fail_fast && done.result.kind != ResultKind::Ok &&
        done.result.kind != ResultKind::Ignored) {
      stop = true;
    }
  };

  std::size_t pending = 0;
  while (!stop && (pending > 0 || !remaining.empty())) {
    while (pending < settings.concurrency && !remaining.empty()) {
      launch(remaining.front());
      remaining.pop_front();
      ++pending;
    }
    std::optional<CompletedTest> done;
    while (!done) {
      std::optional<Clock::time_point> deadline;
      if (!deadlines.empty()) deadline = deadlines.front().second;
      done = results.pop(deadline);
      // Each test is warned about once, when its deadline is first passed.
      while (!deadlines.empty() && deadlines.front().second <= Clock::now()) {
        if (running.contains(deadlines.front().first)) {
          reporter->timeout(tests[deadlines.front().first].desc);
        }
        deadlines.pop_front();
      }
    }
    finish(std::move(*done));
    --pending;
  }
  // After --fail-fast stops the run, the tests still running end unreported.
  for (auto [id, thread] : running) join_thread(thread);
  capture.reset();

  state.exec_time = Clock::now() - start;
  return reporter->run_finish(state);
}

}  // namespace test
