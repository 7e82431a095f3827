#include "runner/run.hpp"

#include <cxxabi.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <typeinfo>

#include "runner/backtrace.hpp"
#include "runner/capture.hpp"
#include "runner/panic_report.hpp"
#include "runner/report.hpp"
#include "runner/shuffle.hpp"
#include "runner/thread.hpp"
#include "runner/utf8.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUNNER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define RUNNER_ASAN 1
#endif
#ifdef RUNNER_ASAN
#include <sanitizer/asan_interface.h>
#endif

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

// AddressSanitizer marks a frame's dead locals and clears the marks when the
// frame returns or a C++ exception passes; the unwinding of pthread_exit and
// cancellation does neither, so the frames it skipped must be cleared here
// before this thread reuses their stack.
void forget_unwound_frames() {
#ifdef RUNNER_ASAN
  __asan_handle_no_return();
#endif
}

// What the loop and its test threads share. Each thread holds it, so a test
// that --fail-fast leaves running can still finish after the loop has gone.
struct Shared {
  explicit Shared(const Options& options) : options(options) {}
  const Options options;
  PanicReporter panics;
  ResultQueue results;
};

// Runs on the test's own thread. The unwinding of pthread_exit and
// cancellation carries no exception object, which UBSan's null check on its
// handler's reference takes for an error.
__attribute__((no_sanitize("null"))) void run_on_this_thread(std::size_t id,
                                                             const TestDescAndFn& test,
                                                             Shared& shared) {
  const Options& options = shared.options;
  const std::string name(test.desc.name);
  std::shared_ptr<Sink> captured;
  if (!options.nocapture) captured = std::make_shared<Sink>();
  set_thread_capture(captured);
  TestOutcome outcome;
  bool panicked = false;
  std::optional<std::string> panic_message;
  auto start = Clock::now();
  auto send_result = [&] {
    Duration exec_time = Clock::now() - start;
    set_thread_capture(nullptr);
    CompletedTest done;
    done.id = id;
    done.result = calc_result(test.desc, panic_message, panicked, outcome, options, exec_time);
    if (options.time_options) done.exec_time = exec_time;
    if (captured) {
      // A passing test's output is only ever shown with --show-output.
      Captured output = captured->take();
      if (done.result.kind != ResultKind::Ok || options.display_output) {
        if (!valid_utf8(output.pieces())) output = Captured(lossy_utf8(output.str()));
        done.output = std::move(output);
      }
    } else {
      flush_standard_streams_unless_held();
    }
    shared.results.push(std::move(done));
  };
  try {
    outcome = call_test_function(test.testfn);
  } catch (const runtime::Panic& panic) {
    panicked = true;
    panic_message = panic.message();
    shared.panics.report(name, panic);
  } catch (const std::exception& error) {
    // Not raised by a check: no position, so the exception's type says where.
    panicked = true;
    panic_message = type_name(typeid(error)) + ": " + error.what();
    shared.panics.report(name, "", *panic_message, dynamic_cast<const void*>(&error));
  } catch (abi::__forced_unwind&) {
    // pthread_exit or cancellation: the thread ends here whatever we do, so
    // the test fails and the unwinding goes on.
    forget_unwound_frames();
    panicked = true;
    shared.panics.report(name, "", "the test's thread was ended by pthread_exit or cancellation",
                         &NOT_THROWN);
    send_result();
    throw;
  } catch (...) {
    panicked = true;
    shared.panics.report(name, "", "an exception of unknown type", nullptr);
  }
  send_result();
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

std::vector<std::size_t> run_order(const std::vector<TestDescAndFn>& tests,
                                   std::optional<std::uint64_t> seed) {
  if (!seed) {
    std::vector<std::size_t> order(tests.size());
    std::iota(order.begin(), order.end(), 0);
    return order;
  }
  std::vector<std::string_view> names;
  for (const TestDescAndFn& test : tests) names.push_back(test.desc.name);
  return shuffled_order(names, *seed);
}

std::optional<std::uint64_t> shuffle_seed(const Options& options) {
  if (options.shuffle_seed) return options.shuffle_seed;
  if (!options.shuffle) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                    std::chrono::nanoseconds(1));
}

}  // namespace

RunEnd run_tests(const Options& options, const std::vector<TestDescAndFn>& tests,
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
      return RunEnd::Failed;
    }
  }

  auto seed = shuffle_seed(options);
  std::deque<std::size_t> remaining;
  for (std::size_t id : run_order(tests, seed)) remaining.push_back(id);
  reporter->run_start(tests.size(), seed);

  auto start = Clock::now();
  auto shared = std::make_shared<Shared>(options);
  if (!options.nocapture) install_capture();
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
      shared->results.push(std::move(ignored));
      return;
    }
    running[id] = settings.spawn(std::string(test.desc.name), stack_size,
                                 [shared, test, id] { run_on_this_thread(id, test, *shared); });
    if (concurrent) deadlines.emplace_back(id, Clock::now() + settings.warn_after);
  };

  auto finish = [&](CompletedTest done) {
    const std::size_t id = done.id;
    if (auto thread = running.find(done.id); thread != running.end()) {
      join_thread(thread->second);
      running.erase(thread);
    }
    const ResultKind kind = done.result.kind;
    reporter->result(tests[done.id].desc, done, state);
    state.record(tests[done.id].desc, std::move(done));
    if (log.is_open()) {
      log << (kind == ResultKind::Ok        ? "ok "
              : kind == ResultKind::Ignored ? "ignored "
                                            : "failed ")
          << tests[id].desc.name << '\n'
          << std::flush;
    }
    if (options.fail_fast && kind != ResultKind::Ok && kind != ResultKind::Ignored) {
      stop = true;
    }
  };

  std::size_t pending = 0;
  std::optional<runtime::Panic> spawn_failure;
  while (!stop && (pending > 0 || !remaining.empty())) {
    while (pending < settings.concurrency && !remaining.empty()) {
      const std::size_t id = remaining.front();
      remaining.pop_front();
      try {
        launch(id);
      } catch (const runtime::Panic& failure) {
        // No thread for this test: start no more, report the ones running,
        // then the failure.
        spawn_failure = failure;
        remaining.clear();
        break;
      }
      ++pending;
    }
    if (pending == 0) break;
    std::optional<CompletedTest> done;
    while (!done) {
      std::optional<Clock::time_point> deadline;
      if (!deadlines.empty()) deadline = deadlines.front().second;
      done = shared->results.pop(deadline);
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
  // After --fail-fast stops the run, the tests still running end unreported
  // and unwaited for: a hung one must not hold back the report.
  const bool left_running = !running.empty();
  for (auto [id, thread] : running) detach_thread(thread);
  if (spawn_failure && left_running) {
    // Raised from here, the panic would end the process through its exit
    // handlers, under the tests still running.
    PanicReporter().report("main", *spawn_failure);
    return RunEnd::FailedTestsRunning;
  }
  if (spawn_failure) throw *spawn_failure;

  state.exec_time = Clock::now() - start;
  if (!reporter->run_finish(state))
    return left_running ? RunEnd::FailedTestsRunning : RunEnd::Failed;
  return RunEnd::Passed;
}

}  // namespace test
