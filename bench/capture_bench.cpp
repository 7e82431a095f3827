// What capturing a test's output costs: the runner program capture_bench_tests
// run with one of its tests selected, its report thrown away (/dev/null),
// captured and with --nocapture. Time is the program's whole run; the
// counters give its peak resident memory, alone and per byte the test printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One run of the test program: its wall time from just before the spawn to the reap, and the peak
// resident memory reported for it, in bytes.
struct Run {
  double seconds;
  double peak_bytes;
};

Run run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // argv needs mutable char pointers, so they point into this copy, which outlives the spawn; the
  // null entry ends the list.
  std::vector<std::string> owned = args;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both of the child's output streams go to /dev/null, so the report is written but nothing of it
  // is kept or shown.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child starts with an empty environment.
  char* env[] = {nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int error = posix_spawn(&child, CAPTURE_BENCH_PROGRAM, &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " CAPTURE_BENCH_PROGRAM);
  int status = 0;
  rusage usage{};
  // wait4 reaps this child and fills usage with its figures; ru_maxrss counts kilobytes, hence the
  // 1024 below.
  wait4(child, &status, 0, &usage);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // Exit status 101 counts as the selected test failing; any other end, a signal included, means
  // the run measured something else.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 101) {
    throw std::runtime_error("the test program did not fail its test as it should");
  }
  return {took.count(), static_cast<double>(usage.ru_maxrss) * 1024};
}

void run_test(benchmark::State& state, const std::string& test, double printed, bool captured) {
  std::vector<std::string> args = {"capture_bench_tests", "--exact", test};
  if (!captured) args.push_back("--nocapture");
  double peak = 0;
  // The program's measured time stands in for the loop's own (UseManualTime), and the peak kept is
  // the largest over all iterations.
  for (auto _ : state) {
    const Run run = run_program(args);
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peak_bytes);
  }
  state.counters["peak_MB"] = peak / 1e6;
  // For example, a 50 MB peak for the 25 MB test gives 2 bytes of memory per printed byte.
  state.counters["peak_per_printed_byte"] = peak / printed;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(printed));
}

void BM_Captured_25MB(benchmark::State& state) { run_test(state, "prints_25mb", 25e6, true); }
void BM_NoCapture_25MB(benchmark::State& state) { run_test(state, "prints_25mb", 25e6, false); }
void BM_Captured_100MB_FourThreads(benchmark::State& state) {
  run_test(state, "prints_100mb_from_four_threads", 100e6, true);
}
void BM_NoCapture_100MB_FourThreads(benchmark::State& state) {
  run_test(state, "prints_100mb_from_four_threads", 100e6, false);
}

BENCHMARK(BM_Captured_25MB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoCapture_25MB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Captured_100MB_FourThreads)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NoCapture_100MB_FourThreads)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
