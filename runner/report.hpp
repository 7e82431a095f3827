// What the run loop tells a reporter, and the reporters themselves: one per
// output format (pretty, terse, json, junit), plus the listing of --list.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/capture.hpp"
#include "runner/options.hpp"
#include "runner/output.hpp"
#include "runner/test.hpp"

namespace test {

using Duration = std::chrono::nanoseconds;

enum class ResultKind { Ok, Failed, FailedMsg, Ignored, TimedFail };

struct TestResult {
  ResultKind kind = ResultKind::Ok;
  std::string message;  // FailedMsg only
};

// One finished test; `id` is its position in the run's list.
struct CompletedTest {
  std::size_t id = 0;
  TestResult result;
  std::optional<Duration> exec_time;  // with --report-time / --ensure-time
  Captured output;  // what the test printed, its failure block included; valid UTF-8
};

struct ReportedTest {
  std::size_t id;
  const TestDesc* desc;
  Captured output;
  std::string note;  // "note: MESSAGE" after the output (FailedMsg)
};

struct RunState {
  const Options* options = nullptr;
  std::size_t total = 0;
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::size_t ignored = 0;
  std::size_t filtered_out = 0;
  std::vector<ReportedTest> not_failures;
  std::vector<ReportedTest> failures;
  std::vector<ReportedTest> time_failures;
  std::optional<Duration> exec_time;

  // Keeps the test's output for the summary: called after the reporter's result.
  void record(const TestDesc& desc, CompletedTest&& test);
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) = 0;
  virtual void test_start(const TestDesc& desc) = 0;
  virtual void timeout(const TestDesc& desc) = 0;
  virtual void result(const TestDesc& desc, const CompletedTest& test, const RunState& state) = 0;
  // Answers whether the run succeeded.
  virtual bool run_finish(const RunState& state) = 0;
};

std::unique_ptr<Reporter> make_pretty_reporter(Output& out, const Options& options,
                                               bool multithreaded);
std::unique_ptr<Reporter> make_terse_reporter(Output& out);
std::unique_ptr<Reporter> make_json_reporter(Output& out, const Options& options);
std::unique_ptr<Reporter> make_junit_reporter(Output& out);

// --list: the selected tests in the chosen format (junit lists as pretty).
void list_tests(Output& out, OutputFormat format, const std::vector<TestDescAndFn>& tests);

// Shared pieces of the text layouts.
// A JSON string's contents: valid UTF-8 (see lossy_utf8), control characters escaped.
std::string json_escape(std::string_view text);
std::string seconds_shortest(Duration duration);  // 0.050103027, 0 for zero
std::string seconds_fixed(Duration duration, int decimals);
// "\n<title>:\n" + each non-empty output as "---- NAME stdout ----\n..." + the names.
void write_results_section(Output& out, const std::vector<ReportedTest>& tests,
                           std::string_view title);
void write_summary(Output& out, const RunState& state);
// "\nrunning 3 tests (shuffle seed: 42)\n"
std::string running_line(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed);
// "test NAME has been running for over 60 seconds\n"
std::string long_running_line(const TestDesc& desc);

}  // namespace test
