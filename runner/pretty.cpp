// One line per test: "test NAME ... ok". Serial runs print the name before
// the test starts, so output of an uncaptured test follows it.
#include "runner/report.hpp"

namespace test {
namespace {

// Writes the name at test_start in a serial run, so an uncaptured test's output follows its name.
// In a multithreaded run the name is written with the result instead, so the name and the outcome
// share one line.
class PrettyReporter : public Reporter {
 public:
  PrettyReporter(Output& out, const Options& options, bool multithreaded)
      : out_(out), options_(options), multithreaded_(multithreaded) {}

  void run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
    out_.plain(running_line(test_count, shuffle_seed));
  }

  void test_start(const TestDesc& desc) override {
    if (!multithreaded_) write_name(desc);
  }

  void timeout(const TestDesc& desc) override { out_.plain(long_running_line(desc)); }

  void result(const TestDesc& desc, const CompletedTest& test, const RunState&) override {
    if (multithreaded_) write_name(desc);
    switch (test.result.kind) {
      case ResultKind::Ok:
        out_.colored("ok", Color::Green);
        break;
      case ResultKind::Failed:
      case ResultKind::FailedMsg:
        out_.colored("FAILED", Color::Red);
        break;
      case ResultKind::Ignored:
        // With a reason, the whole "ignored, REASON" text is yellow.
        out_.colored(desc.ignore_message ? "ignored, " + std::string(*desc.ignore_message)
                                         : std::string("ignored"),
                     Color::Yellow);
        break;
      case ResultKind::TimedFail:
        out_.colored("FAILED (time limit exceeded)", Color::Red);
        break;
    }
    // The time is shown only when the test measured one and timing options are set. For example, a
    // 60 ms unit test is at or above warn (50 ms) but below critical (100 ms), so its time is
    // yellow.
    if (test.exec_time && options_.time_options) write_time(desc, *test.exec_time);
    out_.plain("\n");
  }

  // The run passed exactly when no test failed.
  bool run_finish(const RunState& state) override {
    write_summary(out_, state);
    return state.failed == 0;
  }

 private:
  void write_name(const TestDesc& desc) { out_.plain("test " + std::string(desc.name) + " ... "); }

  void write_time(const TestDesc& desc, Duration time) {
    const TimeThreshold& limits = options_.time_options->threshold(desc.test_type);
    std::string text = " <" + seconds_fixed(time, 3) + ">";
    if (time >= limits.critical) {
      out_.colored(text, Color::Red);
    } else if (time >= limits.warn) {
      out_.colored(text, Color::Yellow);
    } else {
      out_.plain(text);
    }
  }

  Output& out_;
  const Options& options_;
  bool multithreaded_;
};

}  // namespace

// The reporter keeps references to out and options, so both must outlive it.
std::unique_ptr<Reporter> make_pretty_reporter(Output& out, const Options& options,
                                               bool multithreaded) {
  return std::make_unique<PrettyReporter>(out, options, multithreaded);
}

}  // namespace test
