/*
 * Builds the text that --help or -h prints: a usage line naming the program, a fixed table of
 * options, and notes on filters, parallelism, order, capture and the environment variables the
 * runner reads. The text only describes the options; parse_options in options.cpp decides what
 * each one does, so the two must be changed together. TEST_THREADS is consulted only when
 * --test-threads is absent, because main takes the option's value first.
 */
#include "runner/options.hpp"

namespace test {

// `program` is the first command-line argument as main passes it, or "test" when the C library
// handed over an empty argv; nothing in it is escaped or shortened.
std::string usage_text(const std::string& program) {
  // The raw string keeps every space and newline as written. Descriptions start in the 25th
  // column, a name too long for that column puts its description on the next line, and some name
  // lines end in a trailing space. Several entries (--exclude-should-panic, --fail-fast,
  // --report-time, --ensure-time, --shuffle, --shuffle-seed, --force-run-in-process and the json
  // and junit formats) are refused by parse_options unless -Z unstable-options is also given.
  // TEST_SHUFFLE and TEST_SHUFFLE_SEED are read only then, and the accepted alias --nocapture is
  // not listed.
  return "Usage: " + program + R"( [OPTIONS] [FILTERS...]

Options:
        --include-ignored 
                        Run ignored and not ignored tests
        --ignored       Run only ignored tests
        --force-run-in-process 
                        Forces tests to run in-process (they always do)
        --exclude-should-panic 
                        Excludes tests marked as should_panic
        --test          Run tests and not benchmarks
        --bench         Run benchmarks instead of tests
        --list          List all tests and benchmarks
        --fail-fast     Don't start new tests after the first failure
    -h, --help          Display this message
        --logfile PATH  Write logs to the specified file (deprecated)
        --no-capture    don't capture stdout/stderr of each task, allow
                        printing directly
        --test-threads n_threads
                        Number of threads used for running tests in parallel
        --skip FILTER   Skip tests whose names contain FILTER (this flag can
                        be used multiple times)
    -q, --quiet         Display one character per test instead of one line.
                        Alias to --format=terse
        --exact         Exactly match filters rather than by substring
        --color auto|always|never
                        Configure coloring of output:
                        auto = colorize if stdout is a tty (default);
                        always = always colorize output;
                        never = never colorize output;
        --format pretty|terse|json|junit
                        Configure formatting of output:
                        pretty = Print verbose output;
                        terse = Display one character per test;
                        json = Output a json document;
                        junit = Output a JUnit document
        --show-output   Show captured stdout of successful tests
    -Z unstable-options Enable nightly-only flags:
                        unstable-options = Allow use of experimental features
        --report-time   Show execution time of each test.
                        Threshold values for colorized output can be
                        configured via
                        `TEST_TIME_UNIT`, `TEST_TIME_INTEGRATION`
                        and
                        `TEST_TIME_DOCTEST` environment variables.
                        Expected format of environment variable is
                        `VARIABLE=WARN_TIME,CRITICAL_TIME`.
                        Durations must be specified in milliseconds, e.g.
                        `500,2000` means that the warn time
                        is 0.5 seconds, and the critical time is 2 seconds.
                        Not available for --format=terse
        --ensure-time   Treat excess of the test execution time limit as
                        error.
                        Threshold values for this option can be configured via
                        `TEST_TIME_UNIT`, `TEST_TIME_INTEGRATION`
                        and
                        `TEST_TIME_DOCTEST` environment variables.
                        Expected format of environment variable is
                        `VARIABLE=WARN_TIME,CRITICAL_TIME`.
                        `CRITICAL_TIME` here means the limit that should not
                        be exceeded by test.
        --shuffle       Run tests in random order
        --shuffle-seed SEED
                        Run tests in random order; seed the random number
                        generator with SEED


The FILTER string is tested against the name of all tests, and only those
tests whose names contain the filter are run. Multiple filter strings may
be passed, which will run all tests matching any of the filters.

By default, all tests are run in parallel. This can be altered with the
--test-threads flag or the TEST_THREADS environment variable when running
tests (set it to 1).

By default, the tests are run in the order of the program's test table. Use
--shuffle to run the tests in random order. Pass the generated "shuffle seed"
to --shuffle-seed to run the tests in the same order again. Note that
--shuffle and --shuffle-seed do not affect whether the tests are run in
parallel.

All tests have their standard output and standard error captured by default.
This can be overridden with the --no-capture flag or setting TEST_NOCAPTURE
environment variable to a value other than "0".

Environment: TEST_THREADS, TEST_NOCAPTURE, TEST_SHUFFLE, TEST_SHUFFLE_SEED,
TEST_MIN_STACK (stack size of test threads, in bytes), TEST_BACKTRACE.
)";
}

}  // namespace test
