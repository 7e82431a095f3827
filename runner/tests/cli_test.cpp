// Runs the fixture programs and sealaudit with the command lines that matter
// and compares standard output, standard error and the exit status byte for
// byte with expected/<case>.txt. Only thread ids, timings and the frames of
// backtraces (names and positions vary with compiler and build) are normalised;
// runs whose result lines may come in any order sort those lines.
// RUNNER_TESTS_BLESS=1 rewrites the expected files from what the programs do.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runner/tests/spawn.hpp"

namespace {

using runner_tests::Stdout;

// One row of the parameterised CLI test. The name picks both expected/<name>.txt and the gtest
// parameter name, so two rows with the same name would share one expected file. Rows give fields
// in declaration order, so most rows stop after args and take the defaults below.
struct Case {
  std::string name;
  // Also becomes argv[0] behind "./", and program_path turns it into the executable that is
  // actually run.
  std::string program;  // a fixture table (passing, all, extra, deep, many) or sealaudit
  std::vector<std::string> args;
  // Applied in order by environment() on top of a fixed base environment, so a later change to the
  // same name wins.
  std::vector<std::string> env = {};  // "NAME=value" sets, "-NAME" removes
  // Pipe for most rows; the other modes describe a standard output the program cannot write
  // normally, and run_program sets them up.
  Stdout stdout_mode = Stdout::Pipe;
  // Only standard output is ever sorted; standard error is always normalised with any_order false.
  bool any_order = false;  // parallel pretty run: sort the result lines
};

// gtest finds this overload when it prints a parameter in a failure message, so a failing row is
// named instead of dumped as raw bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Z and UNSTABLE go together in front of every option the rows treat as unstable; the *_without_z
// rows leave them out to check what the programs do without them.
const std::string Z = "-Z";
const std::string UNSTABLE = "unstable-options";

// Rows use aggregate initialisation as {name, program, args, env, stdout_mode, any_order}. Rows
// marked true in the last field run pretty output on several threads, where result lines come in
// any order.
std::vector<Case> cases() {
  // Both prefixes already carry Z and UNSTABLE, so every JSON or JUnit row enables unstable
  // options without repeating them.
  const std::vector<std::string> json = {Z, UNSTABLE, "--format", "json"};
  const std::vector<std::string> junit = {Z, UNSTABLE, "--format", "junit"};
  // Takes both vectors by value and appends b to the copy of a. For example, with({"--list"},
  // json) gives {"--list", "-Z", "unstable-options", "--format", "json"}, while with(json, {...})
  // puts the format first.
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  return {
      // Selection
      {"no_arguments", "passing", {}, {}, Stdout::Pipe, true},
      {"serial", "passing", {"--test-threads=1"}},
      {"serial_space_value", "passing", {"--test-threads", "1"}},
      {"threads_plus_two", "passing", {"--test-threads=+2"}, {}, Stdout::Pipe, true},
      {"filter", "passing", {"identity"}},
      {"two_filters", "passing", {"identity", "seal", "--test-threads=1"}},
      {"exact_full_name", "passing", {"--exact", "identity_at_rest_is_ciphertext_not_plaintext"}},
      {"exact_partial_name", "passing", {"--exact", "identity"}},
      {"skip", "passing", {"--skip", "seal", "--test-threads=1"}},
      {"skip_twice", "passing", {"--skip", "seal", "--skip", "contacts"}},
      {"skip_exact_partial", "passing", {"--exact", "--skip", "seal", "--test-threads=1"}},
      {"filter_and_skip", "passing", {"at_rest", "--skip=identity", "--test-threads=1"}},
      {"double_dash", "passing", {"--", "--exact"}},
      {"bench", "passing", {"--bench", "--test-threads=1"}},
      // Listing
      {"list", "all", {"--list"}},
      {"list_terse", "all", {"--list", "--format", "terse"}},
      {"list_quiet", "passing", {"--list", "-q"}},
      {"list_filter", "passing", {"--list", "identity"}},
      {"list_nothing", "passing", {"--list", "no_such_test"}},
      {"list_ignored", "all", {"--list", "--ignored"}},
      {"list_json", "all", with({"--list"}, json)},
      {"list_json_ignored", "all", with({"--list", "--ignored"}, json)},
      {"list_junit", "passing", with({"--list"}, junit)},
      {"list_ignores_bad_threads_variable", "passing", {"--list"}, {"TEST_THREADS=abc"}},
      // Formats and failures
      {"all_serial", "all", {"--test-threads=1"}},
      {"all_threads_variable", "all", {}, {"TEST_THREADS=1"}},
      {"terse", "passing", {"--format", "terse"}},
      {"quiet", "passing", {"-q"}},
      {"terse_failures", "all", {"--format", "terse", "--test-threads=1"}},
      {"quiet_one_failure_parallel", "all", {"-q", "roundtrip"}},
      {"pretty_wins_over_quiet", "passing", {"--format", "pretty", "-q", "--test-threads=1"}},
      {"terse_wraps", "many", {"-q", "--skip", "batch_case_50"}},
      {"terse_wraps_after_failure", "many", {"-q", "--test-threads=1"}},
      {"exact_failing", "all", {"--exact", "identity_roundtrip_preserves_bytes"}},
      {"fail_fast", "all", {Z, UNSTABLE, "--fail-fast", "--test-threads=1"}},
      {"backtrace_requested",
       "all",
       {"--test-threads=1", "roundtrip", "decrypt"},
       {"TEST_BACKTRACE=1"}},
      {"backtrace_full", "all", {"--test-threads=1", "roundtrip"}, {"TEST_BACKTRACE=full"}},
      {"backtrace_foreign_exception",
       "noisy",
       {"--test-threads=1", "bare_number"},
       {"TEST_BACKTRACE=1"}},
      {"backtrace_zero", "all", {"--test-threads=1", "roundtrip", "decrypt"}, {"TEST_BACKTRACE=0"}},
      // Capture
      {"nocapture", "all", {"--nocapture", "--test-threads=1", "seal_"}},
      {"no_capture", "all", {"--no-capture", "--test-threads=1", "progress"}},
      {"nocapture_variable", "all", {"--test-threads=1", "progress"}, {"TEST_NOCAPTURE=1"}},
      {"nocapture_variable_zero", "all", {"--test-threads=1", "progress"}, {"TEST_NOCAPTURE=0"}},
      {"show_output_failing", "all", {"--show-output", "--test-threads=1", "seal_"}},
      {"passing_output_discarded", "extra", {"--test-threads=1"}},
      {"capture_every_stream", "noisy", {"--test-threads=1"}},
      {"capture_every_stream_nocapture", "noisy", {"--nocapture", "--test-threads=1"}},
      {"show_output", "extra", {"--show-output", "--test-threads=1"}},
      {"show_output_quiet", "extra", {"--show-output", "-q", "--test-threads=1"}},
      {"no_capture_passing", "extra", {"--no-capture", "--test-threads=1"}},
      // Ignored tests
      {"ignored", "all", {"--ignored", "--test-threads=1"}},
      {"include_ignored", "all", {"--include-ignored", "--test-threads=1", "identity"}},
      {"ignored_show_output", "all", {"--ignored", "--show-output", "--test-threads=1"}},
      // Colour
      {"color_always", "passing", {"--color", "always", "--test-threads=1"}},
      {"color_always_failures", "all", {"--color", "always", "--test-threads=1"}},
      {"color_always_terse", "all", {"--color", "always", "--format", "terse", "--test-threads=1"}},
      {"color_always_dumb_terminal",
       "passing",
       {"--color", "always", "--test-threads=1"},
       {"TERM=dumb"}},
      {"color_always_no_terminal", "passing", {"--color", "always", "--test-threads=1"}, {"-TERM"}},
      {"color_always_no_setaf",
       "all",
       {"--color", "always", "--format", "terse", "--test-threads=1"},
       {"TERM=vt100"}},
      {"color_never", "passing", {"--color", "never", "--test-threads=1"}},
      // Help and usage errors
      {"help", "passing", {"--help"}},
      {"help_short", "passing", {"-h"}},
      {"unknown_option", "passing", {"--bogus"}},
      {"unknown_short_option", "passing", {"-x"}},
      {"no_version_option", "passing", {"--version"}},
      {"no_prefixes", "passing", {"--colo=always"}},
      {"threads_zero", "passing", {"--test-threads=0"}},
      {"threads_not_a_number", "passing", {"--test-threads=abc"}},
      {"threads_negative", "passing", {"--test-threads=-1"}},
      {"threads_too_large", "passing", {"--test-threads=99999999999999999999"}},
      {"threads_missing", "passing", {"--test-threads"}},
      {"threads_twice", "passing", {"--test-threads=1", "--test-threads=2"}},
      {"quiet_twice", "passing", {"-q", "-q"}},
      {"format_xml", "passing", {"--format=xml"}},
      {"format_missing", "passing", {"--format"}},
      {"color_rainbow", "passing", {"--color=rainbow"}},
      {"skip_missing", "passing", {"--skip"}},
      {"flag_with_value", "passing", {"--exact=yes"}},
      {"unknown_before_bad_value", "passing", {"--format=xml", "--bogus"}},
      {"ignored_and_include_ignored", "passing", {"--ignored", "--include-ignored"}},
      {"json_without_z", "passing", {"--format", "json"}},
      {"junit_without_z", "passing", {"--format", "junit"}},
      {"z_unknown", "passing", {Z, "bogus"}},
      {"z_missing", "passing", {Z}},
      {"shuffle_without_z", "passing", {"--shuffle"}},
      {"shuffle_seed_without_z", "passing", {"--shuffle-seed=42"}},
      {"shuffle_seed_not_a_number", "passing", {Z, UNSTABLE, "--shuffle-seed=abc"}},
      {"report_time_without_z", "passing", {"--report-time"}},
      {"ensure_time_without_z", "passing", {"--ensure-time"}},
      {"fail_fast_without_z", "passing", {"--fail-fast"}},
      // Environment
      {"threads_variable_not_a_number", "passing", {}, {"TEST_THREADS=abc"}},
      {"threads_variable_zero", "passing", {}, {"TEST_THREADS=0"}},
      {"threads_option_wins",
       "passing",
       {"--test-threads=2"},
       {"TEST_THREADS=abc"},
       Stdout::Pipe,
       true},
      {"shuffle_variable_without_z", "passing", {"--test-threads=1"}, {"TEST_SHUFFLE=1"}},
      {"shuffle_seed_variable",
       "passing",
       {Z, UNSTABLE, "--test-threads=1"},
       {"TEST_SHUFFLE_SEED=42"}},
      {"shuffle_seed_variable_not_a_number", "passing", {Z, UNSTABLE}, {"TEST_SHUFFLE_SEED=abc"}},
      // Unstable options
      {"json", "passing", with(json, {"--test-threads=1"})},
      {"json_failures", "all", with(json, {"--test-threads=1"})},
      {"json_filtered", "passing", with(json, {"identity"})},
      {"json_show_output", "extra", with(json, {"--show-output", "--test-threads=1"})},
      {"json_no_capture", "all", with(json, {"--no-capture", "--test-threads=1", "progress"})},
      {"json_report_time", "extra", with(json, {"--report-time", "--test-threads=1"})},
      {"json_ensure_time",
       "extra",
       with(json, {"--ensure-time", "--test-threads=1"}),
       {"TEST_TIME_INTEGRATION=10,20"}},
      {"json_shuffle_seed", "passing", with(json, {"--shuffle-seed=42", "--test-threads=1"})},
      {"junit", "passing", with(junit, {"--test-threads=1"})},
      {"junit_failures", "all", with(junit, {"--test-threads=1"})},
      {"junit_filtered", "all", with(junit, {"--test-threads=1", "identity"})},
      {"junit_show_output", "extra", with(junit, {"--show-output", "--test-threads=1"})},
      {"junit_report_time", "extra", with(junit, {"--report-time", "--test-threads=1"})},
      {"shuffle_seed", "passing", {Z, UNSTABLE, "--shuffle-seed=42", "--test-threads=1"}},
      {"shuffle_seed_quiet", "passing", {Z, UNSTABLE, "--shuffle-seed=42", "-q"}},
      {"report_time", "extra", {Z, UNSTABLE, "--report-time", "--test-threads=1"}},
      {"report_time_critical_colour",
       "extra",
       {Z, UNSTABLE, "--report-time", "--color", "always", "--test-threads=1"},
       {"TEST_TIME_INTEGRATION=10,20"}},
      {"report_time_warn_colour",
       "extra",
       {Z, UNSTABLE, "--report-time", "--color", "always", "--test-threads=1"},
       {"TEST_TIME_INTEGRATION=10,2000"}},
      {"report_time_terse", "extra", {Z, UNSTABLE, "--report-time", "-q", "--test-threads=1"}},
      {"ensure_time",
       "extra",
       {Z, UNSTABLE, "--ensure-time", "--test-threads=1"},
       {"TEST_TIME_INTEGRATION=10,20"}},
      {"time_variable_malformed",
       "extra",
       {Z, UNSTABLE, "--report-time"},
       {"TEST_TIME_INTEGRATION=abc"}},
      {"time_variable_warn_above_critical",
       "extra",
       {Z, UNSTABLE, "--report-time"},
       {"TEST_TIME_INTEGRATION=30,20"}},
      // Process-level faults
      {"stack_overflow", "deep", {"--test-threads=1", "--skip", "big_stack"}},
      {"big_stack_overflows_by_default", "deep", {"big_stack"}},
      {"min_stack_raises_test_stacks", "deep", {"big_stack"}, {"TEST_MIN_STACK=268435456"}},
      {"big_stack_buffer_overflows", "buffer", {}},
      {"min_stack_fits_big_stack_buffer", "buffer", {}, {"TEST_MIN_STACK=16777216"}},
      {"thread_exit_and_cancellation_fail_the_test", "exits", {"--test-threads=1"}},
      {"thread_exit_shows_no_earlier_throw",
       "exits",
       {"--test-threads=1", "identity_thread"},
       {"TEST_BACKTRACE=1"}},
      {"broken_pipe", "passing", {}, {}, Stdout::BrokenPipe},
      {"broken_pipe_list", "passing", {"--list"}, {}, Stdout::BrokenPipe},
      {"stdout_closed", "passing", {}, {}, Stdout::Closed},
      {"stdout_closed_failing", "all", {}, {}, Stdout::Closed},
      {"stdout_full", "passing", {}, {}, Stdout::DevFull},
      // sealaudit itself
      {"sealaudit", "sealaudit", {}, {}, Stdout::Pipe, true},
      {"sealaudit_list", "sealaudit", {"--list"}},
      {"sealaudit_filter", "sealaudit", {"nondeterministic"}},
      {"sealaudit_exact",
       "sealaudit",
       {"--exact", "seal_at_rest_hides_plaintext_and_is_nondeterministic"}},
      {"sealaudit_skip", "sealaudit", {"--skip", "seal"}, {}, Stdout::Pipe, true},
      {"sealaudit_terse", "sealaudit", {"--format", "terse"}},
      {"sealaudit_json", "sealaudit", with(json, {"--test-threads=1"})},
      {"sealaudit_shuffle_seed_7",
       "sealaudit",
       {Z, UNSTABLE, "--shuffle-seed=7", "--test-threads=1"}},
      {"sealaudit_constant_random", "sealaudit_constant_random", {"--test-threads=1"}},
  };
}

// The two sealaudit names come from build definitions and must be tested before the general rule.
// Otherwise "sealaudit_constant_random" would become runner_fixture_sealaudit_constant_random. Any
// other name, for example "deep", maps to RUNNER_FIXTURES_DIR + "/runner_fixture_deep".
std::string program_path(const std::string& program) {
  if (program == "sealaudit") return SEALAUDIT_PATH;
  if (program == "sealaudit_constant_random") return SEALAUDIT_CONSTANT_RANDOM_PATH;
  return std::string(RUNNER_FIXTURES_DIR) + "/runner_fixture_" + program;
}

// Starts from a fixed, minimal environment instead of the caller's. Variables such as TEST_THREADS
// or TEST_BACKTRACE in the developer's shell therefore never reach the child and cannot change the
// expected output.
std::vector<std::string> environment(const std::vector<std::string>& changes) {
  std::map<std::string, std::string> vars = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}, {"TERM", "xterm"}};
  // Only the sanitizer option variables pass through from this process, so a sanitized build keeps
  // its settings in the child.
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed)) vars[passed] = value;
  }
  for (const std::string& change : changes) {
    // "-TERM" erases TERM entirely, as in the color_always_no_terminal row; erasing a name that is
    // not set does nothing.
    if (change.starts_with("-")) {
      vars.erase(change.substr(1));
    } else {
      // Splits at the first '=', so a value may contain '=' itself. For example,
      // "TEST_TIME_INTEGRATION=10,20" sets the name TEST_TIME_INTEGRATION to the value "10,20".
      auto eq = change.find('=');
      vars[change.substr(0, eq)] = change.substr(eq + 1);
    }
  }
  // The map keeps names sorted, so the child always gets its variables in the same order.
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

// Replaces what changes from run to run with fixed placeholders: "'t' (4711) panicked" becomes
// "'t' (TID) panicked", "finished in 0.03s" becomes "finished in T.TTs", " <0.012s>" becomes "
// <T.TTTs>", and JSON exec_time and JUnit time values become T. A backtrace's frame lines, with
// their continuation lines indented six or more spaces, collapse into one "FRAMES" line after the
// header.
std::string normalise(std::string text, bool any_order) {
  const std::pair<std::regex, const char*> rules[] = {
      {std::regex(R"(' \(\d+\) (panicked|has overflowed))"), "' (TID) $1"},
      {std::regex(R"(finished in \d+\.\d\ds)"), "finished in T.TTs"},
      {std::regex(R"( <\d+\.\d{3}s>)"), " <T.TTTs>"},
      {std::regex(R"("exec_time": [0-9.]+)"), "\"exec_time\": T"},
      {std::regex(R"(time="\d+\.\d+")"), "time=\"T\""},
      {std::regex(R"((stack backtrace:\n)(?: *\d+: [^\n]*\n(?: {6,}[^\n]*\n)*)+)"), "$1FRAMES\n"},
  };
  // Rules apply one after another over the whole text, so a later rule sees the output of the
  // earlier ones.
  for (const auto& [pattern, replacement] : rules) {
    text = std::regex_replace(text, pattern, replacement);
  }
  // Without any_order the text is returned after the replacements alone.
  if (!any_order) return text;
  std::istringstream in(text);
  std::vector<std::string> lines;
  // getline drops the '\n' separators, and a final newline adds no empty element; the rejoin below
  // restores both.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // A result line looks like "test filter_x ... ok". The summary "test result: ok. ..." has no "
  // ... ", so it stays outside the sorted block.
  auto is_result = [](const std::string& line) {
    return line.starts_with("test ") && line.find(" ... ") != std::string::npos;
  };
  // Only the first contiguous run of result lines is sorted, and lines after a gap stay where they
  // are. With no result line at all, first and last are both end and the sort does nothing.
  auto first = std::find_if(lines.begin(), lines.end(), is_result);
  auto last = std::find_if_not(first, lines.end(), is_result);
  std::sort(first, last);
  std::string sorted;
  for (const std::string& line : lines) sorted += line + "\n";
  // Each line got a '\n' back. If the original text did not end in one, the last is removed so the
  // output matches byte for byte. The empty check keeps pop_back off an empty string, since empty
  // text yields no lines.
  if (!text.empty() && text.back() != '\n') sorted.pop_back();
  return sorted;
}

// The expected files hold g++'s check positions: the column where the check
// macro is written. clang reports the end of the macro call instead, so a
// clang build compares panic positions by file and line only.
std::string comparable(std::string text) {
#if defined(__clang__)
  // For example, "panicked at runner/tests/fixture.cpp:24:3:" becomes "panicked at
  // runner/tests/fixture.cpp:24:COL:". The path part stops at the first ':', so it assumes paths
  // without colons.
  static const std::regex column(R"((panicked at [^:\n]+:\d+):\d+:)");
  text = std::regex_replace(text, column, "$1:COL:");
#endif
  // Outside clang the text is returned unchanged, so g++ builds compare columns exactly.
  return text;
}

// Binary mode keeps bytes as they are. A file that cannot be opened reads as an empty string, so a
// missing expected file shows up as a mismatch that prints the actual output.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An empty fixture whose only job is to let TEST_P take a Case parameter.
class Cli : public testing::TestWithParam<Case> {};

TEST_P(Cli, PrintsAndExitsAsExpected) {
  const Case& c = GetParam();
  // argv[0] is always this short relative name, not the path program_path returns.
  std::vector<std::string> argv = {"./" + c.program};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  auto ran =
      runner_tests::run_program(program_path(c.program), argv, environment(c.env), c.stdout_mode);
  // Expected files have the form "status: N\n--- stdout\n...--- stderr\n...". No newline is added
  // before "--- stderr", so the program's own final newline separates the sections, and a missing
  // one is recorded too.
  std::string actual = "status: " + std::to_string(ran.status) + "\n--- stdout\n" +
                       normalise(ran.out, c.any_order) + "--- stderr\n" + normalise(ran.err, false);
  std::string path = std::string(EXPECTED_DIR) + "/" + c.name + ".txt";
  // Blessing writes the normalised text and returns without comparing, so a blessing run always
  // passes. comparable() is not applied here, so a clang build would write clang's columns into
  // the files.
  if (std::getenv("RUNNER_TESTS_BLESS") != nullptr) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  // Both sides pass through comparable(), so the column rewrite in a clang build hits the expected
  // text and the actual text alike.
  EXPECT_EQ(comparable(actual), comparable(read_file(path))) << "expected file: " << path;
}

// cases() runs once when the suite is registered; each test is named
// Runs/Cli.PrintsAndExitsAsExpected/<row name>.
INSTANTIATE_TEST_SUITE_P(Runs, Cli, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The spans in each descriptor must name the test function in its source
// file, so that moving code cannot silently break them.
TEST(Spans, NameEachTestFunctionInItsSourceFile) {
  // Matches one JSON listing line and captures the name, source path, start line, start column,
  // end line and end column. It only matches when these keys appear in this order on a single
  // line.
  const std::regex discovered(
      R"re("name": "([^"]+)".*"source_path": "([^"]+)", "start_line": (\d+), "start_col": (\d+), "end_line": (\d+), "end_col": (\d+))re");
  // Each iteration copies the name into a std::string. The list also covers fixtures the Cli rows
  // never run, such as hanging and streams.
  for (const std::string program : {"sealaudit", "passing", "all", "extra", "deep", "buffer",
                                    "exits", "hanging", "noisy", "streams"}) {
    // JSON listing is an unstable option, hence Z and UNSTABLE after the format.
    auto ran = runner_tests::run_program(program_path(program),
                                         {program, "--list", "--format", "json", Z, UNSTABLE},
                                         environment({}), Stdout::Pipe);
    // ASSERT ends the whole test at the first program that fails to list, so later programs go
    // unchecked in that run.
    ASSERT_EQ(ran.status, 0) << program;
    std::istringstream lines(ran.out);
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      // Lines that are not test descriptors, such as any summary event, do not match and are
      // skipped.
      if (!std::regex_search(line, m, discovered)) continue;
      const std::string name = m[1];
      const std::size_t start_line = std::stoul(m[3]), start_col = std::stoul(m[4]);
      const std::size_t end_line = std::stoul(m[5]), end_col = std::stoul(m[6]);
      std::istringstream source(read_file(std::string(SOURCE_DIR) + "/" + m[2].str()));
      std::string text;
      // Reads exactly start_line lines, so text ends up holding the 1-based line start_line. If
      // the file is shorter, text keeps the last line read.
      for (std::size_t n = 0; n < start_line && std::getline(source, text); ++n) {
      }
      // Turns a 1-based column into a substring. A column outside the line gives an empty string,
      // so the checks below fail with a message instead of substr throwing std::out_of_range.
      auto at = [&](std::size_t col, std::size_t length) {
        return col >= 1 && col <= text.size() ? text.substr(col - 1, length) : std::string();
      };
      EXPECT_EQ(start_line, end_line) << name;
      // The span must start right after "void " at the start of the line. For "void seal_x() {"
      // the start column is 6, text.substr(0, 5) is "void ", at(6, 6) is "seal_x", and the end
      // column 12 is the '(' one past the name.
      EXPECT_EQ(text.substr(0, start_col - 1), "void ")
          << name << " at " << m[2] << ":" << start_line;
      EXPECT_EQ(at(start_col, end_col - start_col), name) << m[2] << ":" << start_line;
      EXPECT_EQ(at(end_col, 1), "(") << name << " is not declared at " << m[2] << ":" << start_line;
      ++checked;
    }
    // Guards against the regex matching nothing at all, for example if the listing changes its key
    // order, which would otherwise let every program pass silently.
    EXPECT_GT(checked, 0) << program << " listed no test";
  }
}

}  // namespace

namespace {

// With --fail-fast the report comes as soon as a test fails, while another
// still runs (it would for 30 s); the run ends there.
TEST(FailFast, ReportsWithoutWaitingForARunningTest) {
  // Timed from outside the child, so the bound covers the whole process, including any wait for
  // the test that is still running.
  const auto start = std::chrono::steady_clock::now();
  auto ran = runner_tests::run_program(program_path("hanging"),
                                       {"hanging", Z, UNSTABLE, "--fail-fast", "--test-threads=2"},
                                       environment({}), Stdout::Pipe);
  const auto took = std::chrono::steady_clock::now() - start;
  // 10 s is well below the running test's 30 s, so waiting for it would fail here, while leaving
  // room for slow machines.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(ran.status, 101) << ran.err;
  // Only the failing test has a result line. The header still says 2 tests, but the summary counts
  // 0 passed and 1 failed, so the test still running is counted nowhere. The literal goes through
  // comparable() as well, so a clang build compares its panic position without the column.
  EXPECT_EQ(
      comparable(normalise(ran.out, false)),
      comparable("\nrunning 2 tests\n"
                 "test contacts_export_omits_quoted_root ... FAILED\n"
                 "\nfailures:\n\n"
                 "---- contacts_export_omits_quoted_root stdout ----\n\n"
                 "thread 'contacts_export_omits_quoted_root' (TID) panicked at "
                 "runner/tests/fixture.cpp:24:3:\n"
                 "assertion failed: export_text.find(\"\\\"root\\\"\") == std::string_view::npos\n"
                 "note: run with `TEST_BACKTRACE=1` environment variable to display a backtrace\n"
                 "\n\nfailures:\n    contacts_export_omits_quoted_root\n\n"
                 "test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; "
                 "finished in T.TTs\n\n"));
  // Compared raw, with no normalisation: nothing may reach standard error in this run.
  EXPECT_EQ(ran.err, "");
}

// In a mount namespace whose /proc is an empty tmpfs, as in a sandbox, the
// command line still counts. Skipped where namespaces are not allowed.
TEST(CommandLine, IsReadWithoutProc) {
  // unshare -m gives a new mount namespace and -r maps the user to root inside it, so mounting
  // works unprivileged. In sh -c, the word after the script becomes $0, so the exec runs the
  // passing fixture with the given arguments.
  auto without_proc = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"unshare",
                                     "-mr",
                                     "sh",
                                     "-c",
                                     "mount -t tmpfs none /proc && exec \"$0\" \"$@\"",
                                     program_path("passing")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runner_tests::run_program("/usr/bin/unshare", argv, environment({}), Stdout::Pipe);
  };
  // Proves the setup works first: the mount must succeed and ls must list nothing. Any failure, or
  // a non-empty listing, skips the test instead of failing it.
  auto probe = runner_tests::run_program(
      "/usr/bin/unshare", {"unshare", "-mr", "sh", "-c", "mount -t tmpfs none /proc && ls /proc"},
      environment({}), Stdout::Pipe);
  if (probe.status != 0 || !probe.out.empty()) GTEST_SKIP() << "no mount namespace: " << probe.err;

  // A sanitizer cannot read its options or the threads without /proc and
  // ends the process its own way at exit: there only the output counts.
  const bool sanitized = SANITIZED;
  // The listing without /proc must equal an ordinary listing byte for byte.
  auto listed = without_proc({"--list"});
  if (!sanitized) {
    EXPECT_EQ(listed.status, 0) << listed.err;
  }
  EXPECT_EQ(listed.out, runner_tests::run_program(program_path("passing"), {"passing", "--list"},
                                                  environment({}), Stdout::Pipe)
                            .out);
  // An unknown option must still be refused by the command-line parser. The message is searched
  // for rather than compared whole, so extra sanitizer output on standard error is tolerated.
  auto refused = without_proc({"--bogus"});
  if (!sanitized) {
    EXPECT_EQ(refused.status, 101);
  }
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("error: Unrecognized option: 'bogus'\n"), std::string::npos)
      << refused.err;
}

// The deprecated --logfile: a warning without a newline, and one line per
// result in the order the results came.
TEST(Logfile, WarnsAndLogsEachResult) {
  // The name is appended directly to TempDir().
  const std::string path = testing::TempDir() + "runner_cli_test.log";
  // Clears a log left by an earlier run, so read_file sees only this run's lines; a failed removal
  // is ignored.
  std::remove(path.c_str());
  auto ran =
      runner_tests::run_program(program_path("all"), {"all", "--test-threads=1", "--logfile", path},
                                environment({}), Stdout::Pipe);
  EXPECT_EQ(ran.status, 101);
  // Compared exactly, so the warning must not end in a newline.
  EXPECT_EQ(ran.err, "warning: `--logfile` is deprecated");
  // --test-threads=1 fixes the order. The log has 12 lines: 3 ok, 7 failed and 2 ignored, each
  // written as "<status> <name>".
  EXPECT_EQ(read_file(path),
            "ok contacts_at_rest_hides_the_secret_pairwise_root\n"
            "failed contacts_export_omits_quoted_root\n"
            "ok identity_at_rest_is_ciphertext_not_plaintext\n"
            "failed identity_decrypt_with_wrong_key_fails_cleanly\n"
            "ignored identity_hardware_key_signs\n"
            "ignored identity_rotation_is_slow\n"
            "failed identity_roundtrip_preserves_bytes\n"
            "ok seal_at_rest_hides_plaintext_and_is_nondeterministic\n"
            "failed seal_nonce_differs_between_calls\n"
            "failed seal_reports_progress_then_fails\n"
            "failed seal_size_sum_overflows\n"
            "failed vector_index_out_of_range\n");

  // A log file in a directory that does not exist: the run fails with 101, and standard output
  // stays empty, so not even the run header is printed.
  auto refused = runner_tests::run_program(program_path("passing"),
                                           {"passing", "--logfile", "/nonexistent/dir/run.log"},
                                           environment({}), Stdout::Pipe);
  EXPECT_EQ(refused.status, 101);
  EXPECT_EQ(refused.out, "");
  // Removes this run's log; the refused run never created one.
  std::remove(path.c_str());
}

}  // namespace

namespace {

// A colour terminal whose strings carry terminfo delays: the colours stay,
// the delay markers never reach the report.
TEST(Colour, LeavesOutTerminfoDelays) {
  // tic compiles into dir, and the run finds the entry there through TERMINFO with TERM=padded.
  // The source file sits next to the directory.
  const std::string dir = testing::TempDir() + "runner_cli_terminfo";
  const std::string source = dir + ".src";
  // Defines a terminal with 8 colours whose setaf and sgr0 strings each end in a $<n> delay
  // marker.
  std::ofstream(source) << "padded|colour terminal with delays,\n"
                           "\tcolors#8, setaf=\\E[3%p1%dm$<5>, sgr0=\\E[m$<2>,\n";
  auto compiled = runner_tests::run_program("/usr/bin/tic", {"tic", "-o", dir, source},
                                            environment({}), Stdout::Pipe);
  // Without a working tic the rest cannot run, so ASSERT ends the test here.
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  auto ran = runner_tests::run_program(
      program_path("passing"), {"passing", "--color", "always", "--test-threads=1"},
      environment({"TERM=padded", "TERMINFO=" + dir}), Stdout::Pipe);
  EXPECT_EQ(ran.status, 0);
  // setaf with parameter 2 expands to ESC[32m and sgr0 to ESC[m; both must appear without their
  // delay markers around "ok".
  EXPECT_NE(ran.out.find("\x1b[32mok\x1b[m\n"), std::string::npos) << ran.out;
  // No "$<" may appear anywhere in the output.
  EXPECT_EQ(ran.out.find("$<"), std::string::npos) << ran.out;
  // Only the source is removed; the compiled directory stays in the temporary directory.
  std::remove(source.c_str());
}

}  // namespace

namespace {

// The three-byte sequence the report tests expect in place of each raw byte a test printed that
// cannot pass through.
const std::string REPLACED = "\xEF\xBF\xBD";

// Every line of a JSON report parses (the parser refuses ill-formed UTF-8 and
// raw control characters); the raw bytes a test printed arrive replaced or
// escaped.
TEST(Reports, JsonStaysWellFormedWhateverATestPrints) {
  auto ran =
      runner_tests::run_program(program_path("noisy"), {"noisy", Z, UNSTABLE, "--format", "json"},
                                environment({}), Stdout::Pipe);
  EXPECT_EQ(ran.status, 101);
  std::istringstream lines(ran.out);
  std::string dump_output;
  // ASSERT_NO_THROW ends the test at the first line that does not parse. If several events of the
  // dump test carry stdout, the last one wins.
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json event;
    ASSERT_NO_THROW(event = nlohmann::json::parse(line)) << line;
    if (event.value("name", "") == "seal_dump_prints_raw_bytes" && event.contains("stdout")) {
      dump_output = event["stdout"];
    }
  }
  // In the decoded string, the bytes that cannot pass appear as REPLACED, while \x01, ESC, \x7f
  // and the U+FFFE bytes come back as they were. They must have been escaped on the wire, since
  // the parser refuses raw control characters.
  EXPECT_NE(dump_output.find("blob: " + REPLACED + REPLACED + " " + REPLACED +
                             " end\x01\x1b[0m\x7f\xef\xbf\xbe\n"),
            std::string::npos)
      << dump_output;
  EXPECT_NE(dump_output.find("dump " + REPLACED + " failed"), std::string::npos) << dump_output;
}

// Decodes with the C library's UTF-8 decoder, which refuses ill-formed input.
bool valid_utf8(const std::string& text) {
  // Sets LC_CTYPE for the whole process, so mbrtowc decodes UTF-8 instead of using the default C
  // locale. The return value of setlocale is not checked.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::mbstate_t state{};
  for (std::size_t at = 0; at < text.size();) {
    wchar_t code = 0;
    std::size_t used = std::mbrtowc(&code, text.data() + at, text.size() - at, &state);
    // (size_t)-1 means an invalid sequence. (size_t)-2 means the rest of the text is an incomplete
    // sequence, since the whole remainder was offered.
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) return false;
    // mbrtowc returns 0 for a NUL byte; stepping one byte keeps an embedded NUL from looping
    // forever.
    at += used == 0 ? 1 : used;
  }
  return true;
}

// Unlike the JSON report, the JUnit report must replace the control bytes too, and the expected
// text ends with "]]>" inside the report.
TEST(Reports, JunitHoldsOnlyCharactersXmlAllows) {
  auto ran =
      runner_tests::run_program(program_path("noisy"), {"noisy", Z, UNSTABLE, "--format", "junit"},
                                environment({}), Stdout::Pipe);
  EXPECT_EQ(ran.status, 101);
  EXPECT_TRUE(valid_utf8(ran.out)) << ran.out;
  // Every byte below 0x20 except '\n' fails, tab included. Each offending byte gets its own
  // failure message.
  for (char c : ran.out) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_FALSE(byte < 0x20 && c != '\n')
        << "control character " << int{byte} << " in " << ran.out;
  }
  // In this report even the U+FFFE bytes, which JSON let through, must be gone.
  EXPECT_EQ(ran.out.find("\xef\xbf\xbe"), std::string::npos) << "U+FFFE in " << ran.out;
  // Here \x01 and ESC become REPLACED, "[0m" and \x7f stay, and the U+FFFE bytes become REPLACED.
  EXPECT_NE(ran.out.find("blob: " + REPLACED + REPLACED + " " + REPLACED + " end" + REPLACED +
                         REPLACED + "[0m\x7f" + REPLACED + "]]>"),
            std::string::npos)
      << ran.out;
}

}  // namespace

namespace {

// The search resumes one past each match, so overlapping matches count: "aa" in "aaa" counts 2.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A test that prints through every stream and from a thread it starts, run
// beside other printing tests: each line once, in that test's own output.
TEST(Capture, TakesEveryStreamAndHelperThreadsIntoTheTestsOwnOutput) {
  const std::string lines[] = {
      "printf to stdout\n",         "puts to stdout\n", "fprintf to stdout\n",
      "fprintf to stderr\n",        "clog line\n",      "printf from a helper thread\n",
      "cout from a helper thread\n"};
  // Repeated five times because how the printing tests interleave depends on scheduling; a capture
  // that sometimes mixes output up is more likely to show.
  for (int run = 0; run < 5; ++run) {
    auto ran = runner_tests::run_program(
        program_path("noisy"), {"noisy", Z, UNSTABLE, "--format", "json", "--test-threads=4"},
        environment({}), Stdout::Pipe);
    EXPECT_EQ(ran.status, 101);
    EXPECT_EQ(ran.err, "");
    // Both texts start with "\n", and every search is for "\n" + line, so a match must begin a
    // line. Without this, "printf to stdout\n" would also be found inside "fprintf to stdout\n".
    std::string own_output = "\n";
    std::string all_outputs = "\n";
    std::istringstream events(ran.out);
    for (std::string line; std::getline(events, line);) {
      nlohmann::json event;
      ASSERT_NO_THROW(event = nlohmann::json::parse(line)) << line;
      if (!event.contains("stdout")) continue;
      // The newline after each event's output keeps the next event's first line anchored for the
      // searches below.
      all_outputs += event["stdout"].get<std::string>() + "\n";
      if (event["name"] == "seal_logs_through_every_stream") own_output += event["stdout"];
    }
    for (const std::string& line : lines) {
      // Exactly once in the test's own output means none of the lines was lost or doubled. Exactly
      // once across all outputs means none was also given to another test.
      EXPECT_EQ(occurrences(own_output, "\n" + line), 1u) << line << " in " << own_output;
      EXPECT_EQ(occurrences(all_outputs, "\n" + line), 1u) << line << " in " << all_outputs;
    }
  }
}

}  // namespace

namespace {

// Splits on '\n'; a final newline adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The short form runs from the raising of the panic to the test function,
// each frame with its source position; the full form goes on down to the
// thread's start and gives addresses.
TEST(Backtrace, ShowsWhereThePanicWasRaised) {
  // Each style gets its own run; the checks differ where the short and full forms differ.
  for (const std::string style : {"1", "full"}) {
    auto ran = runner_tests::run_program(program_path("all"),
                                         {"all", "--test-threads=1", "roundtrip", "vector"},
                                         environment({"TEST_BACKTRACE=" + style}), Stdout::Pipe);
    EXPECT_EQ(ran.status, 101);
    const std::vector<std::string> lines = lines_of(ran.out);
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "stack backtrace:") starts.push_back(i);
    }
    // Stops here if there are not two backtraces, since the loop below reads the lines after each
    // header.
    ASSERT_EQ(starts.size(), 2u) << ran.out;  // the panic and the std::out_of_range
    // A frame's function, or a function inlined into it on a line of its own.
    const std::regex frame(style == "full" ? R"((?: *\d+: +0x[0-9a-f]+ - | {27})(\S.*))"
                                           : R"((?: *\d+: | {6})(\S.*))");
    // Collects a block's lines up to a "note:" line, an empty line or the end of output. Lines the
    // frame pattern matches become "frame <function>", and others, such as source positions, are
    // kept as they are.
    for (std::size_t start : starts) {
      std::string frames;
      std::size_t i = start + 1;
      for (; i < lines.size() && !lines[i].starts_with("note:") && !lines[i].empty(); ++i) {
        std::smatch m;
        if (std::regex_match(lines[i], m, frame))
          frames += "frame " + m[1].str() + "\n";
        else
          frames += lines[i] + "\n";
      }
      // The block that contains the roundtrip test function belongs to the panic; the other one
      // belongs to the std::out_of_range.
      const bool panic =
          frames.find("fixture::identity_roundtrip_preserves_bytes()") != std::string::npos;
      const std::string test_function = panic ? "fixture::identity_roundtrip_preserves_bytes()"
                                              : "fixture::vector_index_out_of_range()";
      const std::string position =
          panic ? "runner/tests/fixture.cpp:44:" : "runner/tests/fixture.cpp:69:";
      EXPECT_NE(frames.find("frame " + test_function + "\n"), std::string::npos) << frames;
      EXPECT_NE(frames.find(position), std::string::npos) << frames;
      // A panic must show the panic function and assert.cpp; the exception must show
      // std::vector::at where it was thrown.
      if (panic) {
        EXPECT_NE(frames.find("frame runtime::panic("), std::string::npos) << frames;
        EXPECT_NE(frames.find("runner/assert.cpp:"), std::string::npos) << frames;
      } else {
        EXPECT_NE(frames.find("std::vector<int, std::allocator<int> >::at("), std::string::npos)
            << frames;
      }
      // Both runner functions below the test have to appear before the frames count as reaching
      // below it.
      const bool below_the_test = frames.find("call_test_function") != std::string::npos &&
                                  frames.find("run_on_this_thread") != std::string::npos;
      // The full form goes past the test function to the runner frames, and its block ends at a
      // blank line or the end of output, with no note.
      if (style == "full") {
        EXPECT_TRUE(below_the_test) << frames;
        EXPECT_TRUE(i == lines.size() || lines[i].empty()) << frames;
      } else {
        // The short form is cut at the test function, leaves out the C++ throw machinery, and for
        // a panic opens with the panic function itself.
        EXPECT_FALSE(below_the_test) << frames;
        EXPECT_EQ(frames.find("__cxa_throw"), std::string::npos) << frames;
        EXPECT_TRUE(frames.starts_with(panic ? "frame runtime::panic(" : "frame ")) << frames;
        // Checked first, so reading lines[i] below stays in range when the block runs to the end
        // of output.
        ASSERT_LT(i, lines.size());
        EXPECT_EQ(lines[i],
                  "note: Some details are omitted, run with `TEST_BACKTRACE=full` for a verbose "
                  "backtrace.");
      }
    }
  }
}

// Under --nocapture the blocks of tests failing at once go to standard error
// as they come; the note must still follow the first of them.
TEST(Backtrace, NoteFollowsTheFirstBlockOfTheProcess) {
  const std::string note = "note: run with `TEST_BACKTRACE=1` environment variable";
  // Twenty runs on eight threads, because the order in which failing tests write their blocks
  // varies between runs.
  for (int run = 0; run < 20; ++run) {
    auto ran =
        runner_tests::run_program(program_path("all"), {"all", "--nocapture", "--test-threads=8"},
                                  environment({}), Stdout::Pipe);
    EXPECT_EQ(ran.status, 101);
    const std::size_t first = ran.err.find("\nthread '");
    // If only one block was written, second is npos and the ordering check below passes for any
    // position of the note.
    const std::size_t second = ran.err.find("\nthread '", first + 1);
    const std::size_t at = ran.err.find(note);
    ASSERT_NE(at, std::string::npos) << ran.err;
    // The note must come before the start of the second block.
    EXPECT_LT(at, second) << "run " << run << ":\n" << ran.err;
    // A second search from just past the first match proves the note appears only once.
    EXPECT_EQ(ran.err.find(note, at + 1), std::string::npos) << ran.err;
  }
}

}  // namespace

namespace {

using Events = std::vector<nlohmann::json>;

// Every line of a JSON report as an event; a line that does not parse fails.
Events json_events(const std::string& out) {
  // EXPECT_NO_THROW records a failure but keeps going: a line that does not parse still adds an
  // event, which stays null.
  Events events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::json event;
    EXPECT_NO_THROW(event = nlohmann::json::parse(line)) << "line: " << line << "\nin:\n" << out;
    events.push_back(event);
  }
  return events;
}

// Returns the first event for the test that carries stdout. The empty string for none makes the
// starts_with checks fail visibly.
std::string stdout_of(const Events& events, const std::string& test) {
  for (const nlohmann::json& event : events) {
    if (event.value("name", "") == test && event.contains("stdout")) return event["stdout"];
  }
  return "";
}

// Prepends "streams" as argv[0], so callers pass only options and names.
runner_tests::Ran run_streams(std::vector<std::string> args) {
  args.insert(args.begin(), "streams");
  return runner_tests::run_program(program_path("streams"), args, environment({}), Stdout::Pipe);
}

// A thread that a finished test left running prints on until the process
// ends: none of it reaches the report, which stays whole in every format.
TEST(Capture, DropsWhatThreadsOfFinishedTestsPrint) {
  // With --exact, exactly these two tests run.
  const std::vector<std::string> selected = {"--exact", "identity_leaves_a_printing_thread",
                                             "identity_rotation_takes_300ms"};
  for (const std::string format : {"json", "pretty"}) {
    std::vector<std::string> args = {Z, UNSTABLE, "--format", format};
    args.insert(args.end(), selected.begin(), selected.end());
    auto ran = run_streams(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    // "late" must not appear anywhere in standard output.
    EXPECT_EQ(ran.out.find("late"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.err, "");
    // A final suite event with "ok" shows the JSON report was written to its end.
    if (format == "json") {
      const Events events = json_events(ran.out);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back()["type"], "suite") << ran.out;
      EXPECT_EQ(events.back()["event"], "ok") << ran.out;
    } else {
      // The summary's timing line must be the very end of the output, so nothing was printed after
      // the report.
      EXPECT_TRUE(std::regex_search(ran.out, std::regex(R"(finished in \d+\.\d\ds\n\n$)")))
          << ran.out;
    }
  }
}

// One test sets buffers on stdout and stderr while another prints beside
// it: each line stays in its own test's output, and nothing else is printed.
TEST(Capture, KeepsEachTestsBytesWhateverBuffersATestSets) {
  // Three runs on two threads, so the two tests overlap in different ways.
  for (int run = 0; run < 3; ++run) {
    auto ran = run_streams({Z, UNSTABLE, "--format", "json", "--test-threads=2", "--exact",
                            "seal_buffers_stdout_then_fails", "seal_prints_a_line_then_fails"});
    EXPECT_EQ(ran.status, 101);
    EXPECT_EQ(ran.err, "");
    const Events events = json_events(ran.out);
    const std::string a = stdout_of(events, "seal_buffers_stdout_then_fails");
    const std::string b = stdout_of(events, "seal_prints_a_line_then_fails");
    // A's output must start with its stdout line and then its stderr line, in that order. Then
    // comes a blank line and the panic header.
    EXPECT_TRUE(a.starts_with("A: buffered line\nA: buffered error\n\nthread '")) << a;
    EXPECT_TRUE(b.starts_with("B: my line\n\nthread '")) << b;
    // Counted over the whole JSON output: A's lines appear only once in total, so they were
    // neither copied into B's event nor printed outside the report.
    EXPECT_EQ(occurrences(ran.out, "A: "), 2u) << ran.out;
    EXPECT_EQ(occurrences(ran.out, "B: "), 1u) << ran.out;
  }
  auto pretty = run_streams({"--test-threads=2", "--exact", "seal_buffers_stdout_then_fails",
                             "seal_prints_a_line_then_fails"});
  // The header must be followed directly by a result line, so no test text was printed before the
  // results.
  EXPECT_TRUE(pretty.out.starts_with("\nrunning 2 tests\ntest seal_")) << pretty.out;
  EXPECT_EQ(occurrences(pretty.out, "A: buffered line\n"), 1u) << pretty.out;
  EXPECT_EQ(occurrences(pretty.out, "B: my line\n"), 1u) << pretty.out;
}

// Wide output and the C++ streams after sync_with_stdio(false) are captured
// like any other; shown once with the failure, and once more nowhere.
TEST(Capture, TakesWideAndUnsynchronisedOutput) {
  // The wide test's captured output must start with these exact bytes, multi-byte characters
  // included, before its panic block.
  const std::string wide =
      "wprintf 1\nfwprintf to stderr\np\nfputws line\nwcout line\n"
      "wcerr line\ncaf\xc3\xa9 \xc3\xbc"
      "ber\n\nthread '";
  const std::string unsynchronised =
      "cout after sync_with_stdio(false)\ncerr after sync_with_stdio(false)\n\nthread '";
  auto ran = run_streams({Z, UNSTABLE, "--format", "json", "--test-threads=1", "--exact",
                          "seal_prints_wide_then_fails", "seal_unsynchronises_streams_then_fails"});
  EXPECT_EQ(ran.status, 101);
  EXPECT_EQ(ran.err, "");
  const Events events = json_events(ran.out);
  const std::string wide_output = stdout_of(events, "seal_prints_wide_then_fails");
  EXPECT_TRUE(wide_output.starts_with(wide)) << wide_output;
  const std::string unsynchronised_output =
      stdout_of(events, "seal_unsynchronises_streams_then_fails");
  EXPECT_TRUE(unsynchronised_output.starts_with(unsynchronised)) << unsynchronised_output;
  // Each of the two unsynchronised lines appears once in the whole report.
  EXPECT_EQ(occurrences(ran.out, "after sync_with_stdio"), 2u) << ran.out;

  // Once more after the first test turned synchronisation off, and shown with
  // --show-output for a passing test.
  auto shown =
      run_streams({"--show-output", "--test-threads=1", "--exact",
                   "seal_unsynchronises_streams_then_fails", "seal_prints_wide_then_fails"});
  // With the order reversed, the wide test runs after synchronisation was turned off; each line
  // must still be shown once.
  EXPECT_EQ(occurrences(shown.out, "cout after sync_with_stdio(false)\n"), 1u) << shown.out;
  EXPECT_EQ(occurrences(shown.out, "wcout line\n"), 1u) << shown.out;
  EXPECT_EQ(shown.err, "");
}

// A stream buffer a test makes on stdout itself writes to the descriptor:
// not captured, but not lost either.
TEST(Capture, LeavesABufferMadeOnStdoutWritingToTheTerminal) {
  auto ran =
      run_streams({"--test-threads=1", "--exact", "seal_writes_through_a_buffer_of_its_own"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The buffer's text lands between the result line's name and its "ok", and nothing else is
  // printed. Everything from "test result:" on is taken from the output itself, because it holds
  // the timing.
  EXPECT_EQ(ran.out,
            "\nrunning 1 test\ntest seal_writes_through_a_buffer_of_its_own ... "
            "through a buffer of its own\nok\n\n" +
                ran.out.substr(ran.out.find("test result:")));
}

// A test that holds stdout's lock holds back neither the report nor the end
// of a --fail-fast run, with capture or without.
TEST(FailFast, ReportsWhileATestHoldsTheStdoutLock) {
  // Runs once with capture and once without; both must end the run early.
  for (const std::string capture : {"--show-output", "--nocapture"}) {
    const auto start = std::chrono::steady_clock::now();
    auto ran = run_streams({Z, UNSTABLE, "--fail-fast", "--test-threads=2", capture, "--exact",
                            "seal_holds_the_stdout_lock", "seal_fails_after_100ms"});
    const auto took = std::chrono::steady_clock::now() - start;
    // The same 10 s bound: the test holding the lock must not keep the report or the end of the
    // run from happening.
    EXPECT_LT(took, std::chrono::seconds(10)) << capture;
    EXPECT_EQ(ran.status, 101) << ran.err;
    EXPECT_NE(ran.out.find("test seal_fails_after_100ms ... FAILED\n"), std::string::npos)
        << ran.out;
    // The lock-holding test has no result, so the summary counts 0 passed and 1 failed.
    EXPECT_NE(ran.out.find("test result: FAILED. 0 passed; 1 failed;"), std::string::npos)
        << ran.out;
  }
}

}  // namespace
