// The whole run as one JUnit XML line, written when the run ends.
#include <utility>

#include "runner/report.hpp"
#include "runner/utf8.hpp"

namespace test {
namespace {

// Resumes the search just past each inserted `to`, so text created by the replacement is never
// rescanned. For example, replacing "\n" with a string that ends in "<![CDATA[" cannot match
// inside it.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// XML 1.0 allows no control character but tab, newline and carriage return,
// and neither U+FFFE nor U+FFFF, not even escaped: they become U+FFFD.
std::string xml_characters(std::string_view text) {
  std::string replaced;
  // Invalid UTF-8 is first replaced lossily, so for_each_code_point sees only whole code points;
  // valid text is used without a copy.
  if (valid_utf8_prefix(text) < text.size()) {
    replaced = lossy_utf8(std::string(text));
    text = replaced;
  }
  std::string out;
  for_each_code_point(text, [&](char32_t code, std::string_view encoded) {
    const bool allowed = code == '\t' || code == '\n' || code == '\r' ||
                         (code >= 0x20 && code != 0xFFFE && code != 0xFFFF);
    out += allowed ? encoded : "\xEF\xBF\xBD";
  });
  return out;
}

// Output on one line: every newline becomes &#xA; between CDATA sections.
std::string cdata(const std::string& text) {
  // The order matters. "]]>" is split first, so a literal terminator cannot close the section.
  // "<?" is split next, then newlines become character references between sections. The last step
  // drops empty sections left between them: "\n\n" ends as <![CDATA[]]>&#xA;&#xA;<![CDATA[]]>.
  std::string escaped = replace_all(xml_characters(text), "]]>", "]]]]><![CDATA[>");
  escaped = replace_all(std::move(escaped), "<?", "<]]><![CDATA[?");
  escaped = replace_all(std::move(escaped), "\n", "]]>&#xA;<![CDATA[");
  escaped = replace_all(std::move(escaped), "<![CDATA[]]>", "");
  return "<![CDATA[" + escaped + "]]>";
}

std::string xml_attribute(std::string_view text) {
  std::string out;
  // Works byte by byte. Every byte of a multibyte UTF-8 sequence is at least 0x80, so only the
  // five ASCII characters below are ever escaped.
  for (char c : xml_characters(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string_view class_name(TestType type) {
  switch (type) {
    case TestType::UnitTest:
      return "unit";
    case TestType::IntegrationTest:
      return "integration";
    case TestType::DocTest:
      return "doctest";
    default:
      return "unknown";
  }
}

// Collects one testcase element per non-ignored result in body_ and writes nothing until
// run_finish, so the document appears only if the run reaches its end. Start and timeout events
// are not reported.
class JunitReporter : public Reporter {
 public:
  explicit JunitReporter(Output& out) : out_(out) {}

  void run_start(std::size_t, std::optional<std::uint64_t>) override {}
  void test_start(const TestDesc&) override {}
  void timeout(const TestDesc&) override {}

  void result(const TestDesc& desc, const CompletedTest& test, const RunState& state) override {
    // The time attribute is zero seconds when the test was not timed.
    std::string head = "<testcase classname=\"" + std::string(class_name(desc.test_type)) +
                       "\" name=\"" + xml_attribute(desc.name) + "\" time=\"" +
                       seconds_shortest(test.exec_time.value_or(Duration{})) + "\"";
    auto system_out = [&] {
      return test.output.empty() ? std::string()
                                 : "<system-out>" + cdata(test.output.str()) + "</system-out>";
    };
    switch (test.result.kind) {
      case ResultKind::Ignored:
        return;
      case ResultKind::Ok:
        // A passing test includes its captured output only with --show-output, read through
        // state.options.
        if (test.output.empty() || !state.options->display_output) {
          body_ += head + "/>";
        } else {
          body_ += head + ">" + system_out() + "</testcase>";
        }
        return;
      case ResultKind::Failed:
        body_ += head + "><failure type=\"assert\"/>" + system_out() + "</testcase>";
        return;
      case ResultKind::FailedMsg:
        body_ += head + "><failure message=\"" + xml_attribute(test.result.message) +
                 "\" type=\"assert\"/>" + system_out() + "</testcase>";
        return;
      // A timeout failure carries no captured output, unlike the other failure kinds.
      case ResultKind::TimedFail:
        body_ += head + "><failure type=\"timeout\"/></testcase>";
        return;
    }
  }

  bool run_finish(const RunState& state) override {
    // skipped counts both ignored and filtered-out tests, tests is state.total, and errors is
    // always 0. The whole document is one line.
    out_.plain(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><testsuites><testsuite name=\"test\" "
        "package=\"test\" id=\"0\" errors=\"0\" failures=\"" +
        std::to_string(state.failed) + "\" tests=\"" + std::to_string(state.total) +
        "\" skipped=\"" + std::to_string(state.ignored + state.filtered_out) + "\" >" + body_ +
        "<system-out/><system-err/></testsuite></testsuites>\n");
    return state.failed == 0;
  }

 private:
  Output& out_;
  std::string body_;
};

}  // namespace

std::unique_ptr<Reporter> make_junit_reporter(Output& out) {
  return std::make_unique<JunitReporter>(out);
}

}  // namespace test
