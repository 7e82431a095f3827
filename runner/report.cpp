/*
 * Keeps the tallies and kept outputs of a run and builds the text pieces the reporters share.
 * RunState::record sorts each finished test into passed, ignored or failed counts and moves its
 * output into one of three lists. write_summary later reads those lists back through
 * write_results_section and ends with the count line. json_escape and the two seconds formatters
 * turn names, outputs and durations into report text.
 */
#include "runner/report.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "runner/utf8.hpp"

namespace test {

// Must run after the reporter's result, because it moves the output out of `test`. Only the
// pointer to `desc` is kept, so the descriptor must outlive the state. Ignored tests keep nothing
// but their count.
void RunState::record(const TestDesc& desc, CompletedTest&& test) {
  switch (test.result.kind) {
    case ResultKind::Ok:
      ++passed;
      not_failures.push_back({test.id, &desc, std::move(test.output), {}});
      break;
    case ResultKind::Ignored:
      ++ignored;
      break;
    case ResultKind::Failed:
      ++failed;
      failures.push_back({test.id, &desc, std::move(test.output), {}});
      break;
    case ResultKind::FailedMsg:
      ++failed;
      // FailedMsg keeps its message as a note that write_results_section prints after the output.
      failures.push_back({test.id, &desc, std::move(test.output), "note: " + test.result.message});
      break;
    case ResultKind::TimedFail:
      ++failed;
      time_failures.push_back({test.id, &desc, std::move(test.output), {}});
      break;
  }
}

// Invalid UTF-8 is replaced before escaping, so the escaped text is always valid UTF-8.
std::string json_escape(std::string_view text) {
  // Declared outside the branch because `text` may point into it until the loop ends.
  std::string replaced;
  if (valid_utf8_prefix(text) < text.size()) {
    replaced = lossy_utf8(std::string(text));
    text = replaced;
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string seconds_shortest(Duration duration) {
  double seconds = std::chrono::duration<double>(duration).count();
  char text[64];
  // Fixed notation with no precision gives the shortest digits that read back to the same double.
  // For example, 50103027 ns gives 0.050103027.
  auto end = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed).ptr;
  return std::string(text, end);
}

std::string seconds_fixed(Duration duration, int decimals) {
  char text[64];
  // For example, 1.234567 s with 2 decimals gives "1.23s".
  std::snprintf(text, sizeof text, "%.*fs", decimals,
                std::chrono::duration<double>(duration).count());
  return text;
}

void write_results_section(Output& out, const std::vector<ReportedTest>& tests,
                           std::string_view title) {
  // Built in steps: g++ 12 at -O3 misreports "literal" + temporary string (-Wrestrict).
  std::string heading = "\n";
  // The heading is printed twice: once before the outputs and once before the list of names.
  heading.append(title).append(":\n");
  out.plain(heading);
  // Each output written as it is: a test's output may be most of the memory
  // the run holds.
  bool first = true;
  for (const ReportedTest& test : tests) {
    // A test with neither output nor note gets no block, but its name is still listed below.
    if (test.output.empty() && test.note.empty()) continue;
    // Only the first block gets a blank line before it.
    std::string header = first ? "\n---- " : "---- ";
    header.append(test.desc->name).append(" stdout ----\n");
    out.plain(header);
    for (std::string_view piece : test.output.pieces()) out.plain(piece);
    out.plain(test.note + "\n");
    first = false;
  }
  out.plain(heading);
  // Names in the order of the test table, whatever order the tests ended in.
  std::vector<const ReportedTest*> sorted;
  for (const ReportedTest& test : tests) sorted.push_back(&test);
  // Sorting by id puts the names in table order, whatever order the results came in.
  std::sort(sorted.begin(), sorted.end(),
            [](const ReportedTest* a, const ReportedTest* b) { return a->id < b->id; });
  std::string names;
  for (const ReportedTest* test : sorted) names += "    " + std::string(test->desc->name) + "\n";
  out.plain(names);
}

void write_summary(Output& out, const RunState& state) {
  bool success = state.failed == 0;
  // Passing outputs are shown only with display_output, and then even when the run failed.
  if (state.options->display_output) write_results_section(out, state.not_failures, "successes");
  if (!success) {
    if (!state.failures.empty()) write_results_section(out, state.failures, "failures");
    if (!state.time_failures.empty()) {
      write_results_section(out, state.time_failures, "failures (time limit exceeded)");
    }
  }
  out.plain("\ntest result: ");
  if (success) {
    out.colored("ok", Color::Green);
  } else {
    out.colored("FAILED", Color::Red);
  }
  // "0 measured" is fixed text: this code never counts a measured test.
  std::string counts = ". " + std::to_string(state.passed) + " passed; " +
                       std::to_string(state.failed) + " failed; " + std::to_string(state.ignored) +
                       " ignored; 0 measured; " + std::to_string(state.filtered_out) +
                       " filtered out";
  if (state.exec_time) counts += "; finished in " + seconds_fixed(*state.exec_time, 2);
  out.plain(counts + "\n\n");
}

std::string running_line(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
  std::string line = "\nrunning ";
  // Any count other than one takes the plural, zero included: "running 0 tests".
  line += std::to_string(test_count) + (test_count != 1 ? " tests" : " test");
  if (shuffle_seed) line += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
  return line + "\n";
}

std::string long_running_line(const TestDesc& desc) {
  std::string line = "test ";
  line.append(desc.name).append(" has been running for over 60 seconds\n");
  return line;
}

}  // namespace test
