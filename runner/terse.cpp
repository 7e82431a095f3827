// One character per test ('.' passed, 'i' ignored); a failed test gets a line
// of its own, and a progress count ends every full line.
#include "runner/report.hpp"

namespace test {
namespace {

constexpr std::size_t MAX_COLUMN = 88;

class TerseReporter : public Reporter {
 public:
  explicit TerseReporter(Output& out) : out_(out) {}

  void run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
    total_ = test_count;
    out_.plain(running_line(test_count, shuffle_seed));
  }

  void test_start(const TestDesc&) override {}

  void timeout(const TestDesc& desc) override { out_.plain(long_running_line(desc)); }

  void result(const TestDesc& desc, const CompletedTest& test, const RunState&) override {
    switch (test.result.kind) {
      case ResultKind::Ok:
        short_result(".", Color::Green);
        break;
      case ResultKind::Ignored:
        short_result("i", Color::Yellow);
        break;
      default:
        // A failure starts a line of its own, named, so it shows before the run ends.
        if (column_ != 0) progress();
        ++count_;
        out_.plain(std::string(desc.name) + " --- ");
        out_.colored("FAILED", Color::Red);
        out_.plain("\n");
    }
  }

  bool run_finish(const RunState& state) override {
    write_summary(out_, state);
    return state.failed == 0;
  }

 private:
  void short_result(std::string_view mark, Color color) {
    out_.colored(mark, color);
    ++count_;
    ++column_;
    if (column_ % MAX_COLUMN == MAX_COLUMN - 1) progress();
  }

  void progress() {
    // Built in steps: g++ 12 at -O3 misreports "literal" + temporary string (-Wrestrict).
    std::string line = " ";
    line += std::to_string(count_) + "/" + std::to_string(total_) + "\n";
    out_.plain(line);
    column_ = 0;
  }

  Output& out_;
  std::size_t total_ = 0;
  std::size_t count_ = 0;
  std::size_t column_ = 0;
};

}  // namespace

std::unique_ptr<Reporter> make_terse_reporter(Output& out) {
  return std::make_unique<TerseReporter>(out);
}

}  // namespace test
