// One JSON object per line for every event of the run, and for --list.
#include "runner/report.hpp"

namespace test {
namespace {

// Built in steps: g++ 12 at -O3 misreports "literal" + temporary string (-Wrestrict).
std::string quoted(std::string_view text) {
  // Wraps json_escape's output in double quotes, giving a complete JSON string value for a name,
  // captured output or message.
  std::string out = "\"";
  out += json_escape(text);
  return out + "\"";
}

// Writes each event the moment it arrives, one line per event, so a reader can follow a run in
// progress; it keeps no state beyond the output and the options.
class JsonReporter : public Reporter {
 public:
  JsonReporter(Output& out, const Options& options) : out_(out), options_(options) {}

  void run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
    std::string seed;
    // The seed field appears only when the run was given a shuffle seed; otherwise the line
    // carries test_count alone.
    if (shuffle_seed) seed = ", \"shuffle_seed\": " + std::to_string(*shuffle_seed);
    out_.plain(R"({ "type": "suite", "event": "started", "test_count": )" +
               std::to_string(test_count) + seed + " }\n");
  }

  void test_start(const TestDesc& desc) override {
    out_.plain(R"({ "type": "test", "event": "started", "name": )" + quoted(desc.name) + " }\n");
  }

  void timeout(const TestDesc& desc) override {
    out_.plain(R"({ "type": "test", "event": "timeout", "name": )" + quoted(desc.name) + " }\n");
  }

  void result(const TestDesc& desc, const CompletedTest& test, const RunState&) override {
    // Captured output goes out for every test that did not pass, and for passing ones only with
    // --show-output; empty output is never written.
    bool show_output = options_.display_output || test.result.kind != ResultKind::Ok;
    std::string line = R"({ "type": "test", "name": )" + quoted(desc.name) + R"(, "event": ")";
    switch (test.result.kind) {
      case ResultKind::Ok:
        line += "ok\"";
        break;
      case ResultKind::Ignored:
        line += "ignored\"";
        break;
      // TimedFail, Failed and FailedMsg all report "failed"; the fields added below tell them
      // apart.
      default:
        line += "failed\"";
    }
    if (test.exec_time) line += ", \"exec_time\": " + seconds_shortest(*test.exec_time);
    if (show_output && !test.output.empty()) line += ", \"stdout\": " + quoted(test.output.str());
    if (test.result.kind == ResultKind::TimedFail) line += R"(, "reason": "time limit exceeded")";
    if (test.result.kind == ResultKind::FailedMsg) {
      line += ", \"message\": " + quoted(test.result.message);
    }
    // An ignored test gets a message field only when its description carries one.
    if (test.result.kind == ResultKind::Ignored && desc.ignore_message) {
      line += ", \"message\": " + quoted(*desc.ignore_message);
    }
    out_.plain(line + " }\n");
  }

  bool run_finish(const RunState& state) override {
    // Only failed tests count against success. measured is always 0, and a run without a recorded
    // duration reports zero seconds.
    bool success = state.failed == 0;
    out_.plain(std::string(R"({ "type": "suite", "event": ")") + (success ? "ok" : "failed") +
               "\", \"passed\": " + std::to_string(state.passed) + ", \"failed\": " +
               std::to_string(state.failed) + ", \"ignored\": " + std::to_string(state.ignored) +
               ", \"measured\": 0, \"filtered_out\": " + std::to_string(state.filtered_out) +
               ", \"exec_time\": " + seconds_shortest(state.exec_time.value_or(Duration{})) +
               " }\n");
    return success;
  }

 private:
  Output& out_;
  const Options& options_;
};

}  // namespace

std::unique_ptr<Reporter> make_json_reporter(Output& out, const Options& options) {
  return std::make_unique<JsonReporter>(out, options);
}

}  // namespace test
