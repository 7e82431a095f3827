// Runs faults.cpp's program (and, without sanitizers, its builds linked with
// a static C++ runtime, fully static and stripped) on the tests that end the
// process or pass exceptions on, and checks what reaches the terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runner/tests/spawn.hpp"

namespace {

using runner_tests::Ran;

// Every build of the program: the ordinary one first.
std::vector<std::string> builds() {
  std::vector<std::string> all = {"faults"};
  if (!SANITIZED) all.insert(all.end(), {"faults_static_libstdcxx", "faults_static"});
  return all;
}

Ran run(const std::string& build, std::vector<std::string> args,
        const std::vector<std::string>& env = {}) {
  std::vector<std::string> vars = {"PATH=/usr/bin:/bin", "TERM=dumb"};
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed)) vars.push_back(std::string(passed) + "=" + value);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  args.insert(args.begin(), build);
  return runner_tests::run_program(std::string(FIXTURES_DIR) + "/runner_fixture_" + build, args,
                                   vars, runner_tests::Stdout::Pipe);
}

// As run, for a test that may hang without its fix: `timeout` ends it after
// 30 s, with status 124.
Ran run_at_most_30s(const std::string& build, std::vector<std::string> args,
                    const std::vector<std::string>& env = {}) {
  std::vector<std::string> vars = {"PATH=/usr/bin:/bin", "TERM=dumb"};
  vars.insert(vars.end(), env.begin(), env.end());
  args.insert(args.begin(),
              {"timeout", "30", std::string(FIXTURES_DIR) + "/runner_fixture_" + build});
  return runner_tests::run_program("/usr/bin/timeout", args, vars, runner_tests::Stdout::Pipe);
}

// The frame lines of each backtrace in `text`, the function names only.
std::vector<std::vector<std::string>> backtraces(const std::string& text) {
  static const std::regex frame(R"( *\d+: +(?:0x[0-9a-f]+ - )?(.*))");
  std::vector<std::vector<std::string>> found;
  std::istringstream lines(text);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line == "stack backtrace:") {
      found.emplace_back();
      inside = true;
    } else if (inside && std::regex_match(line, m, frame)) {
      found.back().push_back(m[1]);
    } else if (inside && !line.starts_with("      ")) {
      inside = false;
    }
  }
  return found;
}

// A backtrace is shown only for the exception whose throw recorded it: not
// for one passed on from another thread, nor for one made by
// make_exception_ptr where an earlier, caught exception lived.
TEST(Backtrace, BelongsToTheExceptionReported) {
  for (const std::string& build : builds()) {
    const Ran ran = run(build, {"--test-threads=1", "rethrows_"}, {"TEST_BACKTRACE=1"});
    EXPECT_EQ(ran.status, 101) << build;
    EXPECT_NE(ran.out.find("an exception of unknown type"), std::string::npos) << ran.out;
    EXPECT_NE(ran.out.find("std::runtime_error: second"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.out.find("stack backtrace:"), std::string::npos) << build << ":\n" << ran.out;
    const std::string note = "note: no backtrace was recorded for this exception\n";
    const std::size_t first = ran.out.find("unknown type\n" + note);
    EXPECT_NE(first, std::string::npos) << build << ":\n" << ran.out;
    EXPECT_NE(ran.out.find("second\n" + note), std::string::npos) << build << ":\n" << ran.out;
  }
}

// Both forms start at the throw (not in the runner's wrapper or a
// sanitizer's); the short one ends at the test function, the full one goes on.
TEST(Backtrace, StartsAtTheThrowInEveryBuild) {
  for (const std::string& build : builds()) {
    for (const std::string style : {"1", "full"}) {
      const Ran ran = run(build, {"panics"}, {"TEST_BACKTRACE=" + style});
      EXPECT_EQ(ran.status, 101) << build;
      const auto traces = backtraces(ran.out);
      ASSERT_EQ(traces.size(), 1u) << build << ":\n" << ran.out;
      ASSERT_FALSE(traces[0].empty()) << ran.out;
      EXPECT_TRUE(traces[0].front().starts_with("runtime::panic(")) << build << ":\n" << ran.out;
      EXPECT_NE(ran.out.find("runner/tests/faults.cpp:"), std::string::npos) << ran.out;
      bool runner_frames = false;
      for (const std::string& name : traces[0]) {
        runner_frames = runner_frames || name.find("call_test_function") != std::string::npos;
      }
      EXPECT_EQ(runner_frames, style == "full") << build << ":\n" << ran.out;
      // Nor does either form run on below the thread's first frame.
      EXPECT_EQ(ran.out.find("(nil)"), std::string::npos) << build << ":\n" << ran.out;
    }
  }
}

// Without symbols the runner's frames cannot be named, and the short form
// must still end where the test function was called.
#if !SANITIZED
TEST(Backtrace, ShortFormEndsAtTheTestFunctionWithoutSymbols) {
  const Ran short_form = run("faults_stripped", {"panics"}, {"TEST_BACKTRACE=1"});
  const Ran full_form = run("faults_stripped", {"panics"}, {"TEST_BACKTRACE=full"});
  const auto shorter = backtraces(short_form.out);
  const auto longer = backtraces(full_form.out);
  ASSERT_EQ(shorter.size(), 1u) << short_form.out;
  ASSERT_EQ(longer.size(), 1u) << full_form.out;
  EXPECT_LT(shorter[0].size(), longer[0].size()) << short_form.out << full_form.out;
  for (const std::string& name : shorter[0]) {
    EXPECT_EQ(name.find("start_thread"), std::string::npos) << short_form.out;
    EXPECT_EQ(name.find("clone"), std::string::npos) << short_form.out;
  }
}
#endif

// A fault that is not the runner's stack overflow goes to the handler
// installed before the runner's: the application's, or AddressSanitizer's.
TEST(Signals, FaultGoesToTheHandlerInstalledBefore) {
  for (const std::string& build : builds()) {
    const Ran ran = run(build, {"wild_write"}, {"FAULTS_SEGV_HANDLER=1"});
    EXPECT_EQ(ran.status, 128 + SIGSEGV) << build << ":\n" << ran.err;
    EXPECT_NE(ran.err.find("the application's SIGSEGV handler ran\n"), std::string::npos)
        << build << ":\n"
        << ran.err;
  }
  const Ran ran = run("faults", {"wild_write"});
  if (SANITIZED) {
    EXPECT_NE(ran.err.find("Sanitizer: SEGV on unknown address 0x000000000010"), std::string::npos)
        << ran.err;
  } else {
    EXPECT_EQ(ran.status, 128 + SIGSEGV) << ran.err;
  }
}

// The handler before the runner's is honoured as installed: one meant to run
// once leaves the next fault to the default action, and a signal that the
// program ignores, raised by a test, is still ignored.
TEST(Signals, EarlierActionIsHonouredAsInstalled) {
  for (const std::string& build : builds()) {
    const Ran once = run_at_most_30s(build, {"wild_write"}, {"FAULTS_SEGV_HANDLER=once"});
    EXPECT_EQ(once.status, 128 + SIGSEGV) << build << ":\n" << once.err.substr(0, 2000);
    const std::string ran_once = "the application's one-time SIGSEGV handler ran\n";
    const std::size_t first = once.err.find(ran_once);
    EXPECT_NE(first, std::string::npos) << build << ":\n" << once.err.substr(0, 2000);
    EXPECT_EQ(once.err.find(ran_once, first + 1), std::string::npos) << build;

    const Ran ignored =
        run(build, {"--exact", "raises_an_ignored_signal"}, {"FAULTS_IGNORE_SIGFPE=1"});
    EXPECT_EQ(ignored.status, 0) << build << ":\n" << ignored.out << ignored.err;
    EXPECT_NE(ignored.out.find("test raises_an_ignored_signal ... ok"), std::string::npos)
        << ignored.out;
    EXPECT_EQ(ignored.err.find("raising"), std::string::npos) << ignored.err;
  }
}

// A test dying of a signal: the output it captured, the C or C++ runtime's
// last words among it, reaches standard error under its name, before what
// a test running beside it printed; the status stays the signal's.
TEST(Death, CapturedOutputOutlivesTheProcess) {
  struct Dying {
    std::string test;
    int status;  // without sanitizers
    std::string output;
  };
  const Dying cases[] = {
      {"assert_fails", 128 + SIGABRT, "checking the record\n"},
      {"noexcept_function_throws", 128 + SIGABRT,
       "sealing under a noexcept contract\nterminate called after throwing an instance of "
       "'std::runtime_error'\n  what():  the key store is locked\n"},
      {"helper_thread_throws", 128 + SIGABRT,
       "starting the sealer\nterminate called after throwing an instance of "
       "'std::runtime_error'\n  what():  the sealer gave up\n"},
      {"wild_write", 128 + SIGSEGV, "writing through a stale pointer\n"},
  };
  for (const std::string& build : builds()) {
    for (const Dying& c : cases) {
      const Ran ran = run(build, {"--test-threads=2", "--exact", c.test, "prints_then_waits"},
                          {"FAULTS_BESIDE=1"});
      // AddressSanitizer ends a fault with its own status.
      if (!SANITIZED || c.status != 128 + SIGSEGV) {
        EXPECT_EQ(ran.status, c.status) << c.test;
      }
      const std::size_t own = ran.err.find("\n---- " + c.test + " stdout ----\n" + c.output);
      const std::size_t beside =
          ran.err.find("\n---- prints_then_waits stdout ----\nstill sealing\n\n");
      EXPECT_NE(own, std::string::npos) << build << ":\n" << ran.err;
      EXPECT_NE(beside, std::string::npos) << build << ":\n" << ran.err;
      EXPECT_LT(own, beside) << ran.err;
    }
    const Ran ran = run(build, {"assert_fails"});
    EXPECT_NE(ran.err.find("Assertion `fields == 2' failed.\n\n"), std::string::npos) << ran.err;
  }
}

// A test that ends the process before the run is over fails the run, with
// its output and a line that names it; a child process's _exit does not.
TEST(Death, EndingTheProcessFailsTheRun) {
  const std::pair<std::string, std::string> cases[] = {
      {"exit_zero", "exit(0)"},
      {"quick_exit_zero", "quick_exit"},
      {"underscore_exit_zero", "_exit(0)"},
      {"underscore_capital_exit_zero", "_Exit(0)"},
  };
  for (const std::string& build : builds()) {
    for (const auto& [test, how] : cases) {
      for (const std::string threads : {"1", "4"}) {
        const Ran ran = run(
            build, {"--test-threads=" + threads, "--exact", test, "sleeps_then_passes", "passes"});
        EXPECT_EQ(ran.status, 101) << build << " " << test << ":\n" << ran.out << ran.err;
        EXPECT_NE(ran.err.find("\n---- " + test + " stdout ----\nleaving "), std::string::npos)
            << ran.err;
        EXPECT_TRUE(ran.err.ends_with("\n\nerror: test " + test + " ended the process with " + how +
                                      " before the run finished\n"))
            << build << ":\n"
            << ran.err;
      }
    }
  }
}

// Ending the process early never waits for a stream that a test holds.
TEST(Death, EndingTheProcessIgnoresAHeldStream) {
  for (const std::string& build : builds()) {
    for (const std::string capture : {"--show-output", "--nocapture"}) {
      const auto start = std::chrono::steady_clock::now();
      const Ran ran =
          run(build, {"--test-threads=2", capture, "--exact", "holds_stdout", "exits_later"});
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(ran.status, 101) << build << " " << capture << ":\n" << ran.err;
      EXPECT_TRUE(ran.err.ends_with(
          "error: test exits_later ended the process with exit(0) before the run finished\n"))
          << ran.err;
      // holds_stdout lets go after 20 s.
      EXPECT_LT(took, std::chrono::seconds(10)) << build << " " << capture;
    }
  }
}

// A thread that dies inside the allocator (heap corruption found in free) is
// not kept waiting by the runner's handler: the abort ends the process.
TEST(Death, AbortInsideTheAllocatorEndsTheProcess) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizer's allocator reports the corruption itself";
  for (const std::string& build : builds()) {
    const Ran ran =
        run_at_most_30s(build, {"--nocapture", "--exact", "helper_thread_corrupts_the_heap"});
    EXPECT_EQ(ran.status, 128 + SIGABRT) << build << ":\n" << ran.err;
    EXPECT_NE(ran.err.find("double free or corruption"), std::string::npos) << ran.err;
  }
}

// Wide output is captured like narrow output in every build, fully static
// included; without capture it reaches the terminal.
TEST(Capture, WideOutputInEveryBuild) {
  const std::string wide =
      "wprintf 1\nfwprintf two\np\nc\nfputws\nfputws_unlocked\nwcout 3\nhelper 4\ncaf\u00e9\n";
  for (const std::string& build : builds()) {
    const Ran shown = run(build, {"--show-output", "--exact", "prints_wide"});
    EXPECT_EQ(shown.status, 0) << build << ":\n" << shown.out << shown.err;
    EXPECT_NE(shown.out.find("\n---- prints_wide stdout ----\n" + wide + "\n"), std::string::npos)
        << build << ":\n"
        << shown.out;
    const Ran uncaptured = run(build, {"--nocapture", "--exact", "prints_wide"});
    EXPECT_EQ(uncaptured.status, 0) << build << ":\n" << uncaptured.out << uncaptured.err;
    EXPECT_NE(uncaptured.err.find("helper 4\n"), std::string::npos) << build << ":\n"
                                                                    << uncaptured.err;
    std::string to_stdout = wide;
    to_stdout.erase(to_stdout.find("helper 4\n"), 9);
    EXPECT_NE(uncaptured.out.find(to_stdout), std::string::npos) << build << ":\n"
                                                                 << uncaptured.out;
  }
}

// Linked with a static C++ runtime or fully static, the program runs its
// tests and helper threads like the ordinary build.
TEST(Link, StaticBuildsRunTheirTests) {
  for (const std::string& build : builds()) {
    const Ran ran = run(build, {"passes"});
    EXPECT_EQ(ran.status, 0) << build << ":\n" << ran.out << ran.err;
    EXPECT_NE(ran.out.find("test result: ok. 3 passed; 0 failed"), std::string::npos) << ran.out;
  }
}

}  // namespace
