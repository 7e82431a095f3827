// The runner's command line and the environment variables that stand in for
// options. parse_options answers the options, a request for help, or the
// one-line usage error to print.
//
// Every environment variable the runner reads is read here, and only when
// first needed, so that a malformed value fails only the runs that use it (a
// listing never asks for TEST_THREADS): TEST_NOCAPTURE, TEST_SHUFFLE,
// TEST_SHUFFLE_SEED and TEST_TIME_* by parse_options, TEST_THREADS,
// TEST_MIN_STACK and TEST_BACKTRACE through the functions at the end. The
// terminfo library reads TERM itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runner/test.hpp"

namespace test {

enum class RunIgnored { No, Yes, Only };
enum class ColorConfig { Auto, Always, Never };
enum class OutputFormat { Pretty, Terse, Json, Junit };

// Warn and critical execution times for one kind of test.
struct TimeThreshold {
  std::chrono::milliseconds warn;
  std::chrono::milliseconds critical;
};

struct TimeOptions {
  bool error_on_excess = false;  // --ensure-time
  TimeThreshold unit{std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  TimeThreshold integration{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
  TimeThreshold doctest{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

  const TimeThreshold& threshold(TestType type) const;
};

struct Options {
  bool list = false;
  std::vector<std::string> filters;
  std::vector<std::string> skip;
  bool filter_exact = false;
  RunIgnored run_ignored = RunIgnored::No;
  bool run_tests = true;  // false with --bench: every test is reported as ignored
  bool nocapture = false;
  bool display_output = false;  // --show-output
  std::optional<std::size_t> test_threads;
  ColorConfig color = ColorConfig::Auto;
  OutputFormat format = OutputFormat::Pretty;
  std::optional<std::uint64_t> shuffle_seed;
  bool shuffle = false;
  std::optional<TimeOptions> time_options;
  bool fail_fast = false;
  bool exclude_should_panic = false;
  std::optional<std::string> logfile;  // deprecated: one "ok NAME" line per result
};

struct HelpRequested {};
struct UsageError {
  std::string message;  // printed as "error: <message>"
};

// `args` excludes the program name. Environment variables are read here too;
// a malformed one raises runtime::Panic, as the runner's own start-up fault.
std::variant<Options, HelpRequested, UsageError> parse_options(
    const std::vector<std::string>& args);

std::string usage_text(const std::string& program);

// The text of the environment variable `name`; absent when unset.
std::optional<std::string> environment_variable(const char* name);

// TEST_MIN_STACK: absent when unset or not a number.
std::optional<std::size_t> min_stack_variable();

enum class BacktraceStyle { Off, Short, Full };

// TEST_BACKTRACE: unset or "0" off, "full" full, anything else short.
BacktraceStyle backtrace_variable();

// Parses an unsigned decimal as the runner's options do ("+2" is accepted);
// on failure answers the reason, e.g. "invalid digit found in string".
std::variant<std::uint64_t, std::string> parse_unsigned(const std::string& text, std::uint64_t max);

}  // namespace test
