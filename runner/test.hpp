// The test runner: the program's `main` hands it a constant table of test
// descriptors and it does the rest (command line, filtering, one thread per
// test, output capture, the report and the exit status).
//
//   void my_check() { TEST_ASSERT_EQ(1 + 1, 2); }
//   constexpr test::TestDescAndFn TESTS[] = {TEST_INTEGRATION(my_check, 12, 6)};
//   constexpr auto TABLE = test::references(TESTS);
//   int main() { test::test_main_static(TABLE); }
//
// The command line follows the usual runner conventions (`--help` lists them);
// the process exits with 101 when a test failed, the command line was wrong or
// the report could not be written, and otherwise returns from
// test_main_static.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runner/assert.hpp"

namespace test {

enum class ShouldPanic { No, Yes, YesWithMessage };
enum class TestType { UnitTest, IntegrationTest, DocTest, Unknown };

// What a test function answers: success, or a failure text. A failed check
// does not answer at all: it raises runtime::Panic.
struct TestOutcome {
  std::optional<std::string> failure;
};

// The static test-function form: a plain function without captured state.
using StaticTestFn = TestOutcome (*)();

struct TestDesc {
  std::string_view name;
  bool ignore = false;
  std::optional<std::string_view> ignore_message;
  std::string_view source_path;
  std::size_t start_line = 0;
  std::size_t start_col = 0;
  std::size_t end_line = 0;
  std::size_t end_col = 0;
  ShouldPanic should_panic = ShouldPanic::No;
  std::string_view should_panic_expected;  // used with ShouldPanic::YesWithMessage
  bool compile_fail = false;
  bool no_run = false;  // compile-only
  TestType test_type = TestType::IntegrationTest;
};

struct TestDescAndFn {
  TestDesc desc;
  StaticTestFn testfn;
};

// The conversion of a test case's (empty) result: always success.
constexpr TestOutcome assert_test_result() { return {}; }

// The table form test_main_static takes: references to constant descriptors.
template <std::size_t N>
constexpr std::array<const TestDescAndFn*, N> references(const TestDescAndFn (&tests)[N]) {
  std::array<const TestDescAndFn*, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = &tests[i];
  return out;
}

constexpr TestDescAndFn integration_test(std::string_view name, std::string_view source_path,
                                         std::size_t line, std::size_t col, StaticTestFn testfn) {
  TestDescAndFn test{};
  test.desc.name = name;
  test.desc.source_path = source_path;
  test.desc.start_line = line;
  test.desc.start_col = col;
  test.desc.end_line = line;
  test.desc.end_col = col + name.size();
  test.testfn = testfn;
  return test;
}

struct SourcePosition {
  std::size_t line = 0;
  std::size_t col = 0;
};

// Where `source` (a file's text) declares the test function `name`: the
// line that starts "void NAME(", and the column of NAME. Not a constant
// expression (so a compile error in a constant table) unless exactly one
// line does.
constexpr SourcePosition declared_at(std::string_view source, std::string_view name) {
  constexpr std::string_view before = "void ";
  SourcePosition found;
  std::size_t line = 1;
  for (std::size_t at = 0; at < source.size(); ++line) {
    std::size_t end = source.find('\n', at);
    if (end == std::string_view::npos) end = source.size();
    const std::string_view text = source.substr(at, end - at);
    if (text.starts_with(before) && text.substr(before.size()).starts_with(name) &&
        text.substr(before.size() + name.size()).starts_with('(')) {
      if (found.line != 0) throw "the test function is declared twice";
      found = {line, before.size() + 1};
    }
    at = end + 1;
  }
  if (found.line == 0) throw "the test function is not declared in the source";
  return found;
}

constexpr TestDescAndFn integration_test(std::string_view name, std::string_view source_path,
                                         SourcePosition at, StaticTestFn testfn) {
  return integration_test(name, source_path, at.line, at.col, testfn);
}

// Reads the process's command line, runs what it selects and reports. Ends
// the process with 101 on a failed test, a bad command line or a failed
// write; otherwise returns.
void test_main_static(std::span<const TestDescAndFn* const> tests);

}  // namespace test

// A descriptor for the integration test `fn` (a function without arguments
// returning void) whose name starts at LINE:COL of this source file.
#define TEST_INTEGRATION(fn, line, col) TEST_DETAIL_INTEGRATION(fn, line, col)

// The same, with the position found in SOURCE, this file's own text, so that
// it follows the code (see declared_at). The text is searched once per test:
// compilers bound the work of one constant table.
#define TEST_INTEGRATION_IN(fn, source) TEST_DETAIL_INTEGRATION(fn, ::test::declared_at(source, #fn))

#define TEST_DETAIL_INTEGRATION(fn, ...)                    \
  ::test::integration_test(#fn, __FILE__, __VA_ARGS__, [] { \
    fn();                                                   \
    return ::test::assert_test_result();                    \
  })
