// --list: "NAME: test" lines and a count, only the lines with --format terse,
// or discovery events with --format json.
#include "runner/report.hpp"

namespace test {

void list_tests(Output& out, OutputFormat format, const std::vector<TestDescAndFn>& tests) {
  // JSON lists every selected test between a discovery and a completed event; benchmarks is always
  // 0 and total equals tests.
  if (format == OutputFormat::Json) {
    out.plain("{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
    std::size_t ignored = 0;
    for (const TestDescAndFn& test : tests) {
      const TestDesc& d = test.desc;
      // filter_tests has already cleared the ignore mark under --ignored and --include-ignored, so
      // those runs list every test as not ignored.
      if (d.ignore) ++ignored;
      out.plain("{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"" +
                json_escape(d.name) + "\", \"ignore\": " + (d.ignore ? "true" : "false") +
                ", \"ignore_message\": \"" + json_escape(d.ignore_message.value_or("")) +
                "\", \"source_path\": \"" + json_escape(d.source_path) + "\", \"start_line\": " +
                std::to_string(d.start_line) + ", \"start_col\": " + std::to_string(d.start_col) +
                ", \"end_line\": " + std::to_string(d.end_line) +
                ", \"end_col\": " + std::to_string(d.end_col) + " }\n");
    }
    out.plain("{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": " +
              std::to_string(tests.size()) + ", \"benchmarks\": 0, \"total\": " +
              std::to_string(tests.size()) + ", \"ignored\": " + std::to_string(ignored) + " }\n");
    return;
  }
  for (const TestDescAndFn& test : tests) out.plain(std::string(test.desc.name) + ": test\n");
  if (format == OutputFormat::Terse) return;
  std::size_t n = tests.size();
  // A blank line separates names from the count only when there are names. An empty table prints
  // just "0 tests, 0 benchmarks"; a single test prints "1 test".
  if (n != 0) out.plain("\n");
  out.plain((n == 1 ? std::string("1 test") : std::to_string(n) + " tests") + ", 0 benchmarks\n");
}

}  // namespace test
