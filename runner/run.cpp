/*
 * Runs the selected tests in the order run_order gives, keeping at most settings.concurrency of
 * them in flight, each on a thread started by settings.spawn. Test threads push a CompletedTest
 * onto shared->results. The main loop pops each one, then joins its thread, reports it, records it
 * and writes the log line. When tests run concurrently, a queue of deadlines kept in start order
 * times the long-running warnings. --fail-fast, or a thread that cannot start, stops new launches.
 * Threads still running at the end are detached, not joined.
 */
#include "runner/run.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>

#include "runner/capture.hpp"
#include "runner/report.hpp"
#include "runner/shuffle.hpp"
#include "runner/test_thread.hpp"
#include "runner/thread.hpp"

namespace test {
namespace {

// Every format that is not terse, json or junit gets the pretty reporter.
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
  // With no seed, the order is the table order 0..n-1.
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
  // An explicit seed wins over --shuffle. Otherwise the seed comes from the clock in nanoseconds
  // and is passed to run_start, so it can be shown and reused.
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
    // This fails before run_start, so the reporter prints nothing for this run.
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
  auto shared = std::make_shared<RunShared>(options);
  // Capture is installed before the first test thread starts.
  if (!options.nocapture) install_capture();
  const std::size_t stack_size = test_thread_stack_size();
  std::map<std::size_t, pthread_t> running;
  std::deque<std::pair<std::size_t, Clock::time_point>> deadlines;  // in start order
  bool stop = false;

  // Ignored tests, and every test when options.run_tests is off, get no thread: their result goes
  // straight onto the queue and is popped like any other. The thread's lambda copies `test` and
  // shares `shared`, so both outlive a detached thread.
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
    // Deadlines are kept only when tests run concurrently.
    if (concurrent) deadlines.emplace_back(id, Clock::now() + settings.warn_after);
  };

  auto finish = [&](CompletedTest done) {
    const std::size_t id = done.id;
    // Ignored tests have no thread entry to join.
    if (auto thread = running.find(done.id); thread != running.end()) {
      join_thread(thread->second);
      running.erase(thread);
    }
    const ResultKind kind = done.result.kind;
    // This call must come before record, which moves the output away. That is why `id` and `kind`
    // are saved first.
    reporter->result(tests[done.id].desc, done, state);
    state.record(tests[done.id].desc, std::move(done));
    if (log.is_open()) {
      log << (kind == ResultKind::Ok        ? "ok "
              : kind == ResultKind::Ignored ? "ignored "
                                            : "failed ")
          << tests[id].desc.name << '\n'
          << std::flush;
    }
    // Failed, FailedMsg and TimedFail each stop new launches and end the loop after this result.
    if (options.fail_fast && kind != ResultKind::Ok && kind != ResultKind::Ignored) {
      stop = true;
    }
  };

  std::size_t pending = 0;
  std::optional<runtime::Panic> spawn_failure;
  while (!stop && (pending > 0 || !remaining.empty())) {
    // Fills free slots first. For example, with concurrency 4, four tests start, and then each
    // result lets one more start.
    while (pending < settings.concurrency && !remaining.empty()) {
      const std::size_t id = remaining.front();
      remaining.pop_front();
      try {
        launch(id);
      } catch (const runtime::Panic& failure) {
        // No thread for this test: start no more, report the ones running,
        // then the failure.
        spawn_failure = failure;
        // Clearing the queue lets the loop drain the tests already in flight before the failure is
        // raised.
        remaining.clear();
        break;
      }
      ++pending;
    }
    // Reached only when a thread could not start and no test is pending.
    if (pending == 0) break;
    std::optional<CompletedTest> done;
    while (!done) {
      std::optional<Clock::time_point> deadline;
      if (!deadlines.empty()) deadline = deadlines.front().second;
      // Waits no later than the oldest deadline. When nothing arrives by then, the loop warns and
      // waits again.
      done = shared->results.pop(deadline);
      // Each test is warned about once, when its deadline is first passed.
      while (!deadlines.empty() && deadlines.front().second <= Clock::now()) {
        // A test that has already finished is no longer in `running`, so it gets no warning.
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
  // The panic is reported here, not raised, and the exit status tells the caller that threads
  // remain.
  if (spawn_failure && left_running) {
    // Raised from here, the panic would end the process through its exit
    // handlers, under the tests still running.
    PanicReporter().report("main", *spawn_failure);
    return RunEnd::FailedTestsRunning;
  }
  // Raised only once every started test is reported, and before run_finish.
  if (spawn_failure) throw *spawn_failure;

  state.exec_time = Clock::now() - start;
  if (!reporter->run_finish(state))
    return left_running ? RunEnd::FailedTestsRunning : RunEnd::Failed;
  return RunEnd::Passed;
}

}  // namespace test
