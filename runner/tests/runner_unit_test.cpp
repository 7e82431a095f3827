// The runner's parts that the command-line tests cannot reach directly:
// operand printing and the check texts, number and quota parsing, and the run
// loop's concurrency limit, thread names and 60-second warning.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "runner/capture.hpp"
#include "runner/concurrency.hpp"
#include "runner/options.hpp"
#include "runner/output.hpp"
#include "runner/run.hpp"
#include "runner/shuffle.hpp"
#include "runner/test.hpp"
#include "runner/thread.hpp"
#include "runner/utf8.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A user type with only operator== and operator<<; printed() shows it through the stream operator.
struct Pin {
  int value;
  bool operator==(const Pin&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Pin& pin) {
  return out << "Changed { pinned: " << pin.value << " }";
}

TEST(Printing, ShowsOperandsInTheirReportForms) {
  const std::array<std::uint8_t, 2> array{0, 255};
  EXPECT_EQ(test::detail::printed(Bytes{1, 2, 3}), "[1, 2, 3]");
  EXPECT_EQ(test::detail::printed(Bytes{}), "[]");
  EXPECT_EQ(test::detail::printed(array), "[0, 255]");
  EXPECT_EQ(test::detail::printed(std::span<const std::uint8_t>(array)), "[0, 255]");
  // An empty optional is None, while an optional holding an empty vector is Some([]).
  EXPECT_EQ(test::detail::printed(std::optional<Bytes>{}), "None");
  EXPECT_EQ(test::detail::printed(std::optional<Bytes>{Bytes{}}), "Some([])");
  EXPECT_EQ(test::detail::printed(std::optional{array}), "Some([0, 255])");
  EXPECT_EQ(test::detail::printed(Pin{7}), "Changed { pinned: 7 }");
  EXPECT_EQ(test::detail::printed(std::optional{Pin{7}}), "Some(Changed { pinned: 7 })");
  // Byte-sized integers print as numbers rather than characters, e.g. 255 as "255", and int8_t
  // keeps its sign.
  EXPECT_EQ(test::detail::printed(std::uint8_t{7}), "7");
  EXPECT_EQ(test::detail::printed(std::uint8_t{255}), "255");
  EXPECT_EQ(test::detail::printed(std::int8_t{-3}), "-3");
  EXPECT_EQ(test::detail::printed(std::optional<std::uint8_t>{10}), "Some(10)");
  EXPECT_EQ(test::detail::printed(std::optional<std::int8_t>{}), "None");
}

// The panic a statement raises, or absent.
template <class F>
std::optional<runtime::Panic> panic_of(F statement) {
  // Any other exception passes through; a caught panic is returned as a copy, and a statement that
  // completes gives nullopt.
  try {
    statement();
  } catch (const runtime::Panic& panic) {
    return panic;
  }
  return std::nullopt;
}

TEST(Checks, RaiseTheirTextsAtTheirOwnPosition) {
  const Bytes opened{1, 2, 3};
  auto eq = panic_of([&] { TEST_ASSERT_EQ(opened, (Bytes{1, 2, 4})); });
  // The assertion sits on the line above, so the panic's location is the check's own line in this
  // file, not a line inside the macro.
  const unsigned eq_line = __LINE__ - 1;
  ASSERT_TRUE(eq);
  EXPECT_EQ(eq->message(),
            "assertion `left == right` failed\n  left: [1, 2, 3]\n right: [1, 2, 4]");
  EXPECT_EQ(eq->location().line(), eq_line);
  EXPECT_STREQ(eq->location().file_name(), "runner/tests/runner_unit_test.cpp");

  auto ne = panic_of([&] { TEST_ASSERT_NE(opened, opened, "seals must differ"); });
  ASSERT_TRUE(ne);
  EXPECT_EQ(ne->message(),
            "assertion `left != right` failed: seals must differ\n  left: [1, 2, 3]\n right: [1, "
            "2, 3]");

  // The failure text quotes the expression as written, with the literal's quotes and backslashes
  // escaped once more.
  auto cond = panic_of([&] { TEST_ASSERT(opened.size() == 4 && "\"quoted\""); });
  ASSERT_TRUE(cond);
  EXPECT_EQ(cond->message(), "assertion failed: opened.size() == 4 && \"\\\"quoted\\\"\"");

  // TEST_ASSERT_MSG reports its message alone, without "assertion failed".
  auto msg = panic_of([&] { TEST_ASSERT_MSG(opened.empty(), "the blob leaked"); });
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->message(), "the blob leaked");

  const std::uint8_t version = 7;
  auto bytes = panic_of([&] { TEST_ASSERT_EQ(version, std::uint8_t{10}); });
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->message(), "assertion `left == right` failed\n  left: 7\n right: 10");

  // test::expect panics with its text when the optional is empty and otherwise returns the held
  // value, as the next check shows.
  auto absent = panic_of([] { (void)test::expect(std::optional<Bytes>{}, "identity decrypt"); });
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->message(), "identity decrypt");
  EXPECT_EQ(test::expect(std::optional<Bytes>{opened}, "unused"), opened);
}

TEST(Checks, OptionalBytesMeetAPresentArray) {
  const std::array<std::uint8_t, 3> secret{9, 9, 9};
  EXPECT_FALSE(panic_of([&] {
    // Contents of the same length and bytes compare equal across vector and array.
    TEST_ASSERT_EQ((std::optional{Bytes{9, 9, 9}}), std::optional{secret});
  }));
  auto shorter = panic_of([&] {
    TEST_ASSERT_EQ((std::optional{Bytes{9, 9}}), std::optional{secret});
  });
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->message(),
            "assertion `left == right` failed\n  left: Some([9, 9])\n right: Some([9, 9, 9])");
  // None against a present array fails rather than matching.
  auto none = panic_of([&] { TEST_ASSERT_EQ(std::optional<Bytes>{}, std::optional{secret}); });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message(),
            "assertion `left == right` failed\n  left: None\n right: Some([9, 9, 9])");
}

TEST(Checks, EvaluateOperandsOnceLeftFirstAndTheMessageOnlyOnFailure) {
  std::string order;
  int messages = 0;
  auto left = [&] {
    order += 'L';
    return 1;
  };
  auto right = [&] {
    order += 'R';
    return 1;
  };
  auto message = [&] {
    ++messages;
    return std::string("m");
  };
  // Passing: each operand runs once, left first, and the message is never built.
  TEST_ASSERT_EQ(left(), right(), message());
  EXPECT_EQ(order, "LR");
  EXPECT_EQ(messages, 0);
  // Failing adds another L and R, and the message is built exactly once, giving "LRLR" and 1.
  EXPECT_TRUE(panic_of([&] { TEST_ASSERT_NE(left(), right(), message()); }));
  EXPECT_EQ(order, "LRLR");
  EXPECT_EQ(messages, 1);
}

// Each maximal ill-formed subsequence becomes one U+FFFD.
TEST(Utf8, ReplacesIllFormedBytesLikeALossyConversion) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> rows[] = {
      {"plain text\n", "plain text\n"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF\xFE", r + r},
      {"\xE2\x82 end", r + " end"},         // cut short
      {"a\xF1\x80!", "a" + r + "!"},        // cut short, four-byte lead
      {"\xF0\x9F\x98", r},                  // cut off at the end
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\xBF", r + r},                  // continuation bytes alone
  };
  // Streaming the input on failure shows which row broke.
  for (const auto& [bytes, expected] : rows) EXPECT_EQ(test::lossy_utf8(bytes), expected) << bytes;
}

// Captured output comes in pieces, which may cut a character in two.
TEST(Utf8, ChecksPiecesAsOneText) {
  using Pieces = std::vector<std::string_view>;
  // Each row gives pieces and whether their concatenation is valid; a character may cross a piece
  // boundary, e.g. a three-byte character split after its lead byte.
  const std::pair<Pieces, bool> rows[] = {
      {{}, true},
      {{"plain", " text"}, true},
      {{"a\xE2", "\x82\xAC b"}, true},    // cut after the lead byte
      {{"a\xF0\x9F\x98", "\x80"}, true},  // cut before the last byte
      {{"a\xE2", "x\x82\xAC"}, false},    // the rest never comes
      {{"a\xE2\x82"}, false},             // cut off at the end
      {{"ok", "\xFF", "ok"}, false},
      {{"\xE2\x82\xAC", "\x82"}, false},  // a continuation byte alone
  };
  for (const auto& [pieces, valid] : rows) {
    std::string joined;
    for (std::string_view piece : pieces) joined += piece;
    EXPECT_EQ(test::valid_utf8(pieces), valid) << joined;
    // The piecewise check must agree with the prefix check on the joined text: valid exactly when
    // the valid prefix covers every byte.
    EXPECT_EQ(test::valid_utf8(pieces), test::valid_utf8_prefix(joined) == joined.size()) << joined;
  }
}

// Many writes of every size, past the page runs' growth into huge pages:
// every byte once, in order, whether read by take or by a signal handler;
// after take, writes are dropped without failing.
TEST(Capture, SinkKeepsEveryByteInOrderUntilTaken) {
  test::Sink sink;
  std::string written;
  // Sizes run 1, 8, 57, 400, 2801, 1606 and so on, each the last times 7 mod 9001 plus 1, so they
  // stay between 1 and 9001 until 5 MiB is written.
  for (std::size_t size = 1; written.size() < (std::size_t{5} << 20); size = size * 7 % 9001 + 1) {
    // One letter per chunk, picked by size, ending in a newline, so a misplaced chunk changes the
    // text.
    std::string text(size, static_cast<char>('a' + size % 26));
    text.back() = '\n';
    ASSERT_TRUE(sink.append(text));
    written += text;
  }
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // write_unlocked writes the held bytes straight to the descriptor without taking them from the
  // sink.
  sink.write_unlocked(fileno(file));
  std::rewind(file);
  // One byte more than expected is requested, so any extra bytes in the dump make the sizes
  // differ.
  std::string dumped(written.size() + 1, '\0');
  dumped.resize(std::fread(dumped.data(), 1, dumped.size(), file));
  std::fclose(file);
  // EXPECT_TRUE prints no operands on failure, which here would run to megabytes.
  EXPECT_TRUE(dumped == written);

  const test::Captured captured = sink.take();
  // The captured text comes in more than two pieces; str() joins them.
  EXPECT_GT(captured.pieces().size(), 2u);
  EXPECT_TRUE(captured.str() == written);
  // After take, append still reports success but keeps nothing, so the next take is empty and the
  // taken text is unchanged.
  EXPECT_TRUE(sink.append("after the test"));
  EXPECT_TRUE(sink.take().empty());
  EXPECT_TRUE(captured.str() == written);
  EXPECT_EQ(test::Captured("copied").str(), "copied");
}

TEST(Numbers, ParseAsTheOptionsDo) {
  struct Row {
    const char* text;
    std::variant<std::uint64_t, std::string> expected;
  };
  const Row rows[] = {
      {"8", std::uint64_t{8}},
      {"+2", std::uint64_t{2}},
      {"18446744073709551615", std::uint64_t{18446744073709551615u}},
      {"18446744073709551616", std::string("number too large to fit in target type")},
      {"-1", std::string("invalid digit found in string")},
      {"+", std::string("invalid digit found in string")},
      {" 2", std::string("invalid digit found in string")},
      {"", std::string("cannot parse integer from empty string")},
  };
  for (const Row& row : rows) {
    // Each row yields either the number or the exact error text: 2^64 − 1 fits and one more
    // overflows, a leading "+" is accepted, and "-", a space or a lone "+" count as invalid
    // digits.
    EXPECT_EQ(test::parse_unsigned(row.text, UINT64_MAX), row.expected) << row.text;
  }
}

TEST(Concurrency, ReadsTheCgroupQuota) {
  // "max" means no quota and so no limit, the same result as unparseable text.
  EXPECT_EQ(test::cpu_max_quota("max 100000\n"), std::nullopt);
  // The quota divided by the period, rounded down, gives the count: 150000 / 100000 gives 1.
  EXPECT_EQ(test::cpu_max_quota("200000 100000\n"), 2u);
  EXPECT_EQ(test::cpu_max_quota("150000 100000\n"), 1u);
  EXPECT_EQ(test::cpu_max_quota("50000 100000\n"), 1u);  // a fraction still runs one
  EXPECT_EQ(test::cpu_max_quota("garbage"), std::nullopt);
  // The parallelism is at least 1 whatever the quota.
  EXPECT_GE(test::available_parallelism(), 1u);
}

// Whatever run_tests writes to standard output while `body` runs.
template <class F>
std::string stdout_of(F body) {
  // Flushing first keeps earlier buffered stdout out of the captured file.
  std::fflush(stdout);
  FILE* file = std::tmpfile();
  int saved = dup(1);
  // Only descriptor 1 is redirected, so everything written through it, including stdio's flushes,
  // lands in the file until it is restored.
  dup2(fileno(file), 1);
  body();
  // Flushing again before restoring matters: output still buffered would otherwise go to the real
  // stdout later.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::rewind(file);
  std::string text;
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  std::fclose(file);
  return text;
}

// Shared by every overlapping() call: the tests running now and the highest count seen.
std::atomic<int> running{0};
std::atomic<int> most_running{0};

test::TestOutcome overlapping() {
  int now = ++running;
  // Raises most_running to `now` only if it is larger; a failed exchange reloads `seen` and
  // retries, e.g. with seen 1 and now 2 it stores 2.
  for (int seen = most_running; now > seen && !most_running.compare_exchange_weak(seen, now);) {
  }
  // The 20 ms sleep lets tests started together overlap.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  --running;
  return {};
}

test::TestOutcome named_after_its_test() {
  char name[16] = {};
  // Linux thread names hold 15 characters plus the terminator, so "a_test_with_a_long_name"
  // becomes "a_test_with_a_l".
  pthread_getname_np(pthread_self(), name, sizeof name);
  TEST_ASSERT_EQ(std::string(name), std::string("a_test_with_a_l"));
  return {};
}

test::TestOutcome slow() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return {};
}

test::TestDescAndFn make(std::string_view name, test::StaticTestFn fn) {
  // Every test made here shares one file and position 1:1; only the name and function differ.
  return test::integration_test(name, "runner/tests/runner_unit_test.cpp", 1, 1, fn);
}

// A test's position comes from the line declaring it, whatever else names it.
TEST(Positions, AreFoundWhereTheTestFunctionIsDeclared) {
  constexpr std::string_view source =
      "// void seal_x() in a comment\n"
      "void seal_x_longer() {}\n"
      "\n"
      "void seal_x() { seal_x_longer(); }\n"
      "const auto t = TEST_INTEGRATION_IN(seal_x, SOURCE);";
  // static_assert shows that declared_at also runs at compile time.
  static_assert(test::declared_at(source, "seal_x").line == 4);
  EXPECT_EQ(test::declared_at(source, "seal_x").line, 4u);
  // The comment mention, the longer name and the call are all skipped; column 6 follows "void ",
  // five characters, counting from 1.
  EXPECT_EQ(test::declared_at(source, "seal_x").col, 6u);
  EXPECT_EQ(test::declared_at(source, "seal_x_longer").line, 2u);
  // "seal" is declared nowhere, and "twice" is declared twice; both cases throw a C string.
  EXPECT_THROW((void)test::declared_at(source, "seal"), const char*);
  EXPECT_THROW((void)test::declared_at("void twice() {}\nvoid twice();", "twice"), const char*);
}

// The orders sealaudit's three tests must take for these seeds.
TEST(Shuffle, GivesTheKnownOrderForEachSeed) {
  const std::string_view names[] = {"contacts_at_rest_hides_the_secret_pairwise_root",
                                    "identity_at_rest_is_ciphertext_not_plaintext",
                                    "seal_at_rest_hides_plaintext_and_is_nondeterministic"};
  const struct {
    std::uint64_t seed;
    std::vector<std::size_t> order;
  } cases[] = {
      {1797083706371123986, {0, 1, 2}},
      {1797083706425909147, {2, 1, 0}},
      {42, {0, 2, 1}},
      {7, {0, 1, 2}},
  };
  // Orders are indices into names; seed 7 keeps the input order.
  for (const auto& c : cases) EXPECT_EQ(test::shuffled_order(names, c.seed), c.order) << c.seed;
}

TEST(RunLoop, NeverRunsMoreThanTheConcurrencyAtOnce) {
  std::vector<test::TestDescAndFn> tests;
  for (const char* name : {"o1", "o2", "o3", "o4", "o5", "o6"})
    tests.push_back(make(name, overlapping));
  // The seventh test checks its thread name, while the others measure overlap.
  tests.push_back(make("a_test_with_a_long_name", named_after_its_test));
  test::Options options;
  options.format = test::OutputFormat::Terse;
  test::Output out(false);
  bool passed = false;
  std::string report = stdout_of([&] {
    // most_running must reach exactly 2: tests did run in pairs, but never three at once.
    passed = test::run_tests(options, tests, {.concurrency = 2}, out) == test::RunEnd::Passed;
  });
  EXPECT_TRUE(passed) << report;
  EXPECT_EQ(most_running, 2);
}

// Starts the first test's thread and no other, as when the address space
// runs out mid-run.
std::atomic<int> spawned{0};
// The first call starts a thread; each later call panics like a failed spawn yet still counts, so
// `spawned` reaches 2 under concurrency 2.
pthread_t spawn_only_once(std::string name, std::size_t stack_size, std::function<void()> body) {
  if (spawned++ > 0) runtime::panic("failed to spawn thread: Resource temporarily unavailable");
  return test::spawn_test_thread(std::move(name), stack_size, std::move(body));
}

// The test already running finishes and is reported before the failure
// leaves the loop; nothing else starts.
TEST(RunLoop, ReportsTheRunningTestsBeforeAThreadThatCannotStart) {
  // Reset, since the counter is global.
  spawned = 0;
  const std::vector<test::TestDescAndFn> tests = {make("slow", slow), make("unstarted", slow),
                                                  make("never", slow)};
  test::Options options;
  test::Output out(false);
  std::optional<runtime::Panic> failure;
  std::string report = stdout_of([&] {
    failure = panic_of([&] {
      test::run_tests(options, tests, {.concurrency = 2, .spawn = spawn_only_once}, out);
    });
  });
  ASSERT_TRUE(failure.has_value()) << report;
  EXPECT_EQ(failure->message(), "failed to spawn thread: Resource temporarily unavailable");
  // "slow" started and is reported ok; "never" was not started, and no "test result" summary is
  // printed because the panic left the run.
  EXPECT_NE(report.find("test slow ... ok\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("never"), std::string::npos) << report;
  EXPECT_EQ(report.find("test result"), std::string::npos) << report;
  EXPECT_EQ(spawned, 2);
}

// Starts two test threads and no more.
std::atomic<int> started{0};
// Calls beyond the second panic; the count still rises.
pthread_t spawn_twice(std::string name, std::size_t stack_size, std::function<void()> body) {
  if (started++ >= 2) runtime::panic("failed to spawn thread: Resource temporarily unavailable");
  return test::spawn_test_thread(std::move(name), stack_size, std::move(body));
}

test::TestOutcome fails_at_once() { runtime::panic("boom"); }

// --fail-fast leaves "slow" running; the failed start must then be reported
// without leaving the loop by an exception, which would end the process
// through its exit handlers under that test.
TEST(RunLoop, AThreadThatCannotStartUnderFailFastLeavesRunningTestsAlone) {
  // With fail_fast and concurrency 3, "fails" and "slow" start, then starting "unstarted" fails.
  const std::vector<test::TestDescAndFn> tests = {make("fails", fails_at_once), make("slow", slow),
                                                  make("unstarted", slow)};
  test::Options options;
  options.fail_fast = true;
  test::Output out(false);
  std::optional<test::RunEnd> end;
  std::string report = stdout_of([&] {
    // A panic escaping here leaves `end` empty and fails the check below instead of ending this
    // program.
    try {
      end = test::run_tests(options, tests, {.concurrency = 3, .spawn = spawn_twice}, out);
    } catch (const runtime::Panic&) {
    }
  });
  // The run ends as failed while "slow" is still running.
  EXPECT_EQ(end, test::RunEnd::FailedTestsRunning) << report;
  EXPECT_NE(report.find("test fails ... FAILED\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("unstarted"), std::string::npos) << report;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // "slow" ends before the next test
}

TEST(RunLoop, WarnsOnceAboutALongTestOnlyWhenTestsMayOverlap) {
  const std::vector<test::TestDescAndFn> tests = {make("quick", [] { return test::TestOutcome{}; }),
                                                  make("slow", slow)};
  test::Options options;
  test::Output out(false);
  const std::string warning = "test slow has been running for over 60 seconds\n";
  for (std::size_t concurrency : {std::size_t{1}, std::size_t{2}}) {
    // At 50 ms, the 300 ms "slow" test crosses warn_after once.
    test::RunSettings settings{.concurrency = concurrency,
                               .warn_after = std::chrono::milliseconds(50)};
    std::string report = stdout_of([&] { test::run_tests(options, tests, settings, out); });
    auto first = report.find(warning);
    // With one test at a time, no warning is printed.
    if (concurrency == 1) {
      EXPECT_EQ(first, std::string::npos) << report;
    } else {
      ASSERT_NE(first, std::string::npos) << report;
      // Exactly one warning, printed before the test's result line.
      EXPECT_EQ(report.find(warning, first + 1), std::string::npos) << report;
      EXPECT_LT(first, report.find("test slow ... ok")) << report;
    }
  }
}

}  // namespace
