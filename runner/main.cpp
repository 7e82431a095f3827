// test_main_static: start-up, the command line, then listing or running.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "runner/capture.hpp"
#include "runner/concurrency.hpp"
#include "runner/filter.hpp"
#include "runner/options.hpp"
#include "runner/output.hpp"
#include "runner/panic_report.hpp"
#include "runner/process_end.hpp"
#include "runner/report.hpp"
#include "runner/run.hpp"
#include "runner/test.hpp"
#include "runner/thread.hpp"

namespace test {
namespace {

// A closed standard descriptor would be taken by the next file opened, and
// the report would land in it.
void reopen_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) std::abort();  // the lowest free descriptor is this one
  }
}

// glibc calls the functions in .init_array with the process's argc, argv and
// envp, before main: the command line without /proc, which a sandbox may lack.
int saved_argc = 0;
char** saved_argv = nullptr;

void save_command_line(int argc, char** argv, char**) {
  saved_argc = argc;
  saved_argv = argv;
}

// Not const: the compiler's own constructors share the section, writable.
[[gnu::used,
  gnu::section(".init_array")]] void (*save_command_line_at_start)(int, char**,
                                                                   char**) = save_command_line;

// Absent when the C library did not hand over argv.
std::optional<std::vector<std::string>> command_line() {
  if (saved_argv == nullptr) return std::nullopt;
  std::vector<std::string> args;
  for (int i = 0; i < saved_argc && saved_argv[i] != nullptr; ++i) args.emplace_back(saved_argv[i]);
  if (args.empty()) args.emplace_back("test");
  return args;
}

[[noreturn]] void exit_with_usage_error(const std::string& message) {
  std::string line = "error: " + message + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::exit(101);
}

bool use_color(const Options& options) {
  switch (options.color) {
    case ColorConfig::Always:
      return true;
    case ColorConfig::Never:
      return false;
    default:
      return isatty(STDOUT_FILENO) == 1;
  }
}

// Everything after start-up; a runtime::Panic here is the main thread's.
void run_main(std::span<const TestDescAndFn* const> table) {
  auto read = command_line();
  if (!read) exit_with_usage_error("cannot read the command line");
  std::vector<std::string>& args = *read;
  auto parsed = parse_options({args.begin() + 1, args.end()});
  if (auto* error = std::get_if<UsageError>(&parsed)) exit_with_usage_error(error->message);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    Output out(false);
    out.plain(usage_text(args.front()));
    return;
  }
  const Options& options = std::get<Options>(parsed);
  std::vector<TestDescAndFn> tests = filter_tests(options, table);

  if (options.list) {
    Output out(false);
    list_tests(out, options.format, tests);
    return;
  }
  RunSettings settings;
  settings.concurrency = options.test_threads ? *options.test_threads : get_concurrency();
  settings.filtered_out = table.size() - tests.size();
  Output out(use_color(options));
  const RunEnd end = run_tests(options, tests, settings, out);
  end_of_run();
  switch (end) {
    case RunEnd::Passed:
      return;
    case RunEnd::Failed:
      std::exit(101);
    case RunEnd::FailedTestsRunning:
      // Exit handlers (the crypto library's clean-up among them) would run
      // under the tests still running, and so would flushing every stream,
      // which waits for the locks those tests hold.
      flush_standard_streams_unless_held();
      std::_Exit(101);
  }
}

}  // namespace

void test_main_static(std::span<const TestDescAndFn* const> tests) {
  reopen_standard_descriptors();
  signal(SIGPIPE, SIG_IGN);
  pthread_setname_np(pthread_self(), "main");
  install_process_end_handlers();
  try {
    run_main(tests);
  } catch (const runtime::Panic& panic) {
    PanicReporter().report("main", panic);
    std::exit(101);
  }
}

}  // namespace test
