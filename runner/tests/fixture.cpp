// A program built with the runner whose tests pass, fail in each way a check
// can fail, print, sleep, are ignored or overflow their stack. FIXTURE_TABLE
// (set per build) picks which of them a build carries, so that each run of
// the driver sees a fixed table.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runner/test.hpp"
#include "tarvine/panic.hpp"

namespace fixture {

// One of the three tests in PASSING; its check always holds.
void contacts_at_rest_hides_the_secret_pairwise_root() { TEST_ASSERT(1 + 1 == 2); }

// Fails: the raw string does contain the quoted key, so find returns a position rather than npos,
// and the failure text quotes an expression with embedded quotes.
void contacts_export_omits_quoted_root() {
  std::string_view export_text = R"({"root":"abc"})";
  TEST_ASSERT(export_text.find("\"root\"") == std::string_view::npos);
}

// Passes: the one-byte vectors {1} and {2} differ, so TEST_ASSERT_NE holds.
void identity_at_rest_is_ciphertext_not_plaintext() {
  TEST_ASSERT_NE(std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{2});
}

// `decrypted` is default-constructed and so empty; TEST_EXPECT on an empty optional fails with the
// given text.
void identity_decrypt_with_wrong_key_fails_cleanly() {
  std::optional<std::vector<std::uint8_t>> decrypted;
  auto plain = TEST_EXPECT(std::move(decrypted), "identity decrypt");
  (void)plain;
}

// Empty body; its table entry marks it ignored with a reason.
void identity_hardware_key_signs() {}

// Marked ignored without a reason; its printed line shows whether an ignored test ran anyway.
void identity_rotation_is_slow() { std::cout << "slow test ran\n"; }

// Fails with an equality report whose operands differ only in the last byte: left [1, 2, 3], right
// [1, 2, 4].
void identity_roundtrip_preserves_bytes() {
  std::vector<std::uint8_t> expected{1, 2, 3};
  std::vector<std::uint8_t> actual{1, 2, 4};
  TEST_ASSERT_EQ(expected, actual);
}

// Passes across types: an optional vector meets an optional array holding the same byte; the extra
// parentheses keep the comma in the braces from splitting the macro's arguments.
void seal_at_rest_hides_plaintext_and_is_nondeterministic() {
  TEST_ASSERT_EQ(std::optional{std::vector<std::uint8_t>{7}},
                 (std::optional{std::array<std::uint8_t, 1>{7}}));
}

// Fails: a and b hold equal bytes, so the NE check fails, and only then is its message built,
// reading "nonce reused across 2 seals".
void seal_nonce_differs_between_calls() {
  std::vector<std::uint8_t> a{7, 110};
  std::vector<std::uint8_t> b{7, 110};
  TEST_ASSERT_NE(a, b, "nonce reused across " + std::to_string(2) + " seals");
}

// Writes to both stdout and stderr before failing, so a failed test has captured output on each
// stream; std::endl flushes the second stdout line before the panic.
void seal_reports_progress_then_fails() {
  std::cout << "sealing record 1 of 2\n";
  std::cerr << "warning: key rotation overdue\n";
  std::cout << "sealing record 2 of 2" << std::endl;
  runtime::panic("record 2 could not be sealed");
}

// Adding 1 to the largest size_t overflows, so the panic comes from checked_add rather than from a
// test check.
void seal_size_sum_overflows() {
  (void)runtime::checked_add(std::numeric_limits<std::size_t>::max(), 1);
}

// at(3) on an empty vector throws std::out_of_range, a standard exception rather than a panic.
void vector_index_out_of_range() { (void)std::vector<int>{}.at(3); }

// Passes after printing to both streams.
void identity_export_logs_progress() {
  std::cout << "exported 1 identity\n";
  std::cerr << "export used the at-rest key\n";
}

// Passes after a 50 ms sleep.
void seal_large_archive_takes_a_while() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Deeper than any stack: `stop` is never reached.
[[gnu::noinline]] std::size_t recurse(std::size_t depth, std::size_t stop) {
  // volatile keeps the 256-byte array in every frame, since the compiler may not drop its reads
  // and writes.
  volatile std::uint8_t frame[256];
  // Each depth writes a different byte, e.g. depth 300 writes frame[44].
  frame[depth % sizeof frame] = static_cast<std::uint8_t>(depth);
  if (depth == stop) return frame[0];
  // Adding frame[0] after the call keeps this from being a tail call, so every level keeps its own
  // frame on the stack.
  return recurse(depth + 1, stop) + frame[0];
}

void seal_uses_unbounded_recursion() {
  // volatile hides the bound from the compiler, so it cannot reason the recursion away.
  volatile std::size_t stop = std::numeric_limits<std::size_t>::max();
  (void)recurse(0, stop);
}

// About 8 MiB of frames: more than a test thread's default 2 MiB stack.
void seal_uses_a_big_stack() { (void)recurse(0, 32 * 1024); }

// Body of all 100 tests from many(); only batch_case_50 replaces it.
void batch_case() {}
// Called only from batch_case_50's test function.
void batch_case_broken() { runtime::panic("case 50 broke"); }

}  // namespace fixture

// Here rather than above: the positions in the tables below are written by hand.
#include <pthread.h>

#include <cstdio>

namespace fixture {

// Every way a test can print, from its own thread and from one it starts.
void seal_logs_through_every_stream() {
  std::printf("printf to stdout\n");
  std::puts("puts to stdout");
  std::fprintf(stdout, "fprintf to stdout\n");
  std::fprintf(stderr, "fprintf to stderr\n");
  // clog writes to stderr; std::endl flushes it.
  std::clog << "clog line" << std::endl;
  // join waits for the helper, so both of its lines are written before the panic.
  std::thread([] {
    std::printf("printf from a helper thread\n");
    std::cout << "cout from a helper thread" << std::endl;
  }).join();
  runtime::panic("logged through every stream");
}

// A blob dump: bytes that are no UTF-8, and control characters.
void seal_dump_prints_raw_bytes() {
  // cout passes these bytes through unchanged.
  std::cout << "blob: \xff\xfe \xe2\x82 end\x01\x1b[0m\x7f\xef\xbf\xbe\n";
  // The failure message carries an ill-formed byte too, not just the printed output.
  runtime::panic("dump \xc3 failed");
}

// Throws an int, neither a panic nor a std::exception, so it carries no message.
void seal_throws_a_bare_number() { throw 7; }

// Takes the test by value and returns the altered copy; constexpr, so the table constants built
// with it stay compile-time. Without a reason, ignore_message stays nullopt.
constexpr test::TestDescAndFn ignored(test::TestDescAndFn test,
                                      std::optional<std::string_view> reason = std::nullopt) {
  test.desc.ignore = true;
  test.desc.ignore_message = reason;
  return test;
}

// Each test once; the tables below pick from them, in name order.
// clang-format off
constexpr test::TestDescAndFn CONTACTS_PASS = TEST_INTEGRATION(contacts_at_rest_hides_the_secret_pairwise_root, 20, 6);
// Each entry's two numbers are its hand-written source position, so code added above a test
// function means changing them.
constexpr test::TestDescAndFn QUOTED = TEST_INTEGRATION(contacts_export_omits_quoted_root, 22, 6);
constexpr test::TestDescAndFn IDENTITY_PASS = TEST_INTEGRATION(identity_at_rest_is_ciphertext_not_plaintext, 27, 6);
constexpr test::TestDescAndFn ABSENT = TEST_INTEGRATION(identity_decrypt_with_wrong_key_fails_cleanly, 31, 6);
// IGNORED_WITH_REASON and IGNORED differ only in whether ignored() gets a message.
constexpr test::TestDescAndFn IGNORED_WITH_REASON = ignored(TEST_INTEGRATION(identity_hardware_key_signs, 37, 6), "needs a hardware key");
constexpr test::TestDescAndFn IGNORED = ignored(TEST_INTEGRATION(identity_rotation_is_slow, 39, 6));
constexpr test::TestDescAndFn EQUALITY = TEST_INTEGRATION(identity_roundtrip_preserves_bytes, 41, 6);
constexpr test::TestDescAndFn SEAL_PASS = TEST_INTEGRATION(seal_at_rest_hides_plaintext_and_is_nondeterministic, 47, 6);
constexpr test::TestDescAndFn INEQUALITY = TEST_INTEGRATION(seal_nonce_differs_between_calls, 52, 6);
constexpr test::TestDescAndFn PRINTS_THEN_FAILS = TEST_INTEGRATION(seal_reports_progress_then_fails, 58, 6);
constexpr test::TestDescAndFn LIBRARY_PANIC = TEST_INTEGRATION(seal_size_sum_overflows, 65, 6);
constexpr test::TestDescAndFn EXCEPTION = TEST_INTEGRATION(vector_index_out_of_range, 69, 6);
constexpr test::TestDescAndFn PRINTS = TEST_INTEGRATION(identity_export_logs_progress, 71, 6);
constexpr test::TestDescAndFn SLEEPS = TEST_INTEGRATION(seal_large_archive_takes_a_while, 76, 6);
constexpr test::TestDescAndFn BIG_STACK = TEST_INTEGRATION(seal_uses_a_big_stack, 94, 6);
constexpr test::TestDescAndFn OVERFLOWS = TEST_INTEGRATION(seal_uses_unbounded_recursion, 88, 6);
constexpr test::TestDescAndFn EVERY_STREAM = TEST_INTEGRATION(seal_logs_through_every_stream, 109, 6);
constexpr test::TestDescAndFn RAW_BYTES = TEST_INTEGRATION(seal_dump_prints_raw_bytes, 123, 6);
constexpr test::TestDescAndFn BARE_NUMBER = TEST_INTEGRATION(seal_throws_a_bare_number, 128, 6);

// Every table is [[maybe_unused]] because a build names just one through FIXTURE_TABLE.
[[maybe_unused]] constexpr const test::TestDescAndFn* PASSING[] = {&CONTACTS_PASS, &IDENTITY_PASS, &SEAL_PASS};
// ALL has twelve tests of the first group, in name order; PRINTS, SLEEPS and the stack tests
// appear only in the smaller tables.
[[maybe_unused]] constexpr const test::TestDescAndFn* ALL[] = {
    &CONTACTS_PASS, &QUOTED, &IDENTITY_PASS, &ABSENT, &IGNORED_WITH_REASON, &IGNORED,
    &EQUALITY, &SEAL_PASS, &INEQUALITY, &PRINTS_THEN_FAILS, &LIBRARY_PANIC, &EXCEPTION};
[[maybe_unused]] constexpr const test::TestDescAndFn* EXTRA[] = {&CONTACTS_PASS, &PRINTS, &SEAL_PASS, &SLEEPS};
// DEEP: one pass, then a test that needs about 8 MiB of stack and one that recurses without end.
[[maybe_unused]] constexpr const test::TestDescAndFn* DEEP[] = {&CONTACTS_PASS, &BIG_STACK, &OVERFLOWS};
[[maybe_unused]] constexpr const test::TestDescAndFn* NOISY[] = {&CONTACTS_PASS, &PRINTS, &RAW_BYTES, &EVERY_STREAM, &PRINTS_THEN_FAILS, &BARE_NUMBER};
// clang-format on

// 100 tests, batch_case_00 to batch_case_99; batch_case_50 fails.
std::vector<test::TestDescAndFn> many() {
  // Built once and kept; zero-padding makes i = 7 into "batch_case_07", so the names sort in
  // numeric order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (int i = 0; i < 100; ++i)
      all.push_back("batch_case_" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    return all;
  }();
  std::vector<test::TestDescAndFn> tests;
  for (const std::string& name : names) {
    // Every test starts as batch_case with that function's position, then takes its own name.
    test::TestDescAndFn test = TEST_INTEGRATION(batch_case, 96, 6);
    test.desc.name = name;
    // Only the 51st name, batch_case_50, gets a function that panics; the others keep batch_case.
    if (name == "batch_case_50")
      test.testfn = [] {
        batch_case_broken();
        // Not reached once the panic throws; it gives the lambda the return type testfn expects.
        return test::assert_test_result();
      };
    tests.push_back(test);
  }
  return tests;
}

// Tests that end their thread or the process in other ways.

// One frame of 4 MiB: twice a test thread's default stack.
void seal_uses_a_big_stack_buffer() {
  // volatile keeps the 4 MiB array from being optimised away.
  volatile std::uint8_t buffer[4 * 1024 * 1024];
  // One write per 4096 bytes, 1024 writes in all, touches every page of the frame.
  for (std::size_t i = 0; i < sizeof buffer; i += 4096) buffer[i] = static_cast<std::uint8_t>(i);
  (void)buffer[0];
}

// An exception thrown and handled first: the report has no throw to show.
void identity_thread_exits_mid_test() {
  try {
    throw 1;
  } catch (int) {
  }
  // pthread_exit ends the thread here, so the test function never returns.
  pthread_exit(nullptr);
}

void identity_thread_is_cancelled_mid_test() {
  // A thread cancelling itself only marks the request; pthread_testcancel is a cancellation point
  // that acts on it if cancellation is enabled.
  pthread_cancel(pthread_self());
  pthread_testcancel();
}

void seal_waits_for_a_peer_that_never_answers() {
  // Sleeps 30 s, far longer than QUOTED, its partner in HANGING.
  std::this_thread::sleep_for(std::chrono::seconds(30));
}

// clang-format off
constexpr test::TestDescAndFn BIG_BUFFER = TEST_INTEGRATION(seal_uses_a_big_stack_buffer, 193, 6);
constexpr test::TestDescAndFn THREAD_EXITS = TEST_INTEGRATION(identity_thread_exits_mid_test, 200, 6);
constexpr test::TestDescAndFn CANCELLED = TEST_INTEGRATION(identity_thread_is_cancelled_mid_test, 208, 6);
constexpr test::TestDescAndFn HANGS = TEST_INTEGRATION(seal_waits_for_a_peer_that_never_answers, 213, 6);

// BUFFER holds the 4 MiB frame test alone; EXITS places the thread-ending tests between passes.
[[maybe_unused]] constexpr const test::TestDescAndFn* BUFFER[] = {&BIG_BUFFER};
[[maybe_unused]] constexpr const test::TestDescAndFn* EXITS[] = {&CONTACTS_PASS, &IDENTITY_PASS, &THREAD_EXITS, &CANCELLED, &SEAL_PASS};
[[maybe_unused]] constexpr const test::TestDescAndFn* HANGING[] = {&QUOTED, &HANGS};
// clang-format on

}  // namespace fixture

// Tests that do to the standard streams what capture must survive.
#include <wchar.h>

#include <clocale>
#include <ext/stdio_filebuf.h>

namespace fixture {

// The helper outlives the test and prints until the process ends.
void identity_leaves_a_printing_thread() {
  // Detached, so the test returns at once while the helper keeps printing through printf and cout
  // every 100 µs until the process exits.
  std::thread([] {
    for (int n = 0;; ++n) {
      std::printf("late %d\n", n);
      std::cout << "late cout " << n << std::endl;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }).detach();
}

// Passes after 300 ms, giving other tests in STREAMS time to run meanwhile when tests overlap.
void identity_rotation_takes_300ms() {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Buffers set on the shared streams, then a line each that must stay its own test's.
void seal_buffers_stdout_then_fails() {
  // Full buffering with a 64 KiB buffer, so the line stays buffered past its newline.
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  // static, since stderr keeps using this buffer after the function returns.
  static char buffer[BUFSIZ];
  std::setbuf(stderr, buffer);
  std::printf("A: buffered line\n");
  std::fprintf(stderr, "A: buffered error\n");
  // The 100 ms wait leaves both lines buffered while other tests run.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  runtime::panic("A failed");
}

void seal_prints_a_line_then_fails() {
  // Waiting 50 ms places B's line inside A's 100 ms wait when both run at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Line buffering sends the line out at its newline, unlike A's full buffering.
  setlinebuf(stdout);
  std::printf("B: my line\n");
  runtime::panic("B failed");
}

void seal_prints_wide_then_fails() {
  std::wprintf(L"wprintf %d\n", 1);
  std::fwprintf(stderr, L"fwprintf to stderr\n");
  std::putwchar(L'p');
  std::putwchar(L'\n');
  std::fputws(L"fputws line\n", stdout);
  std::wcout << L"wcout line" << std::endl;
  std::wcerr << L"wcerr line\n";
  // Non-ASCII wide characters need a UTF-8 LC_CTYPE to convert; the locale is reset to C
  // afterwards, so later code in the process sees it unchanged.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::wprintf(L"caf\u00e9 %ls\n", L"\u00fcber");
  std::setlocale(LC_CTYPE, "C");
  runtime::panic("wide output done");
}

void seal_unsynchronises_streams_then_fails() {
  // This is process-wide: afterwards cout and cerr may buffer on their own instead of writing
  // through stdio.
  std::ios::sync_with_stdio(false);
  std::cout << "cout after sync_with_stdio(false)" << std::endl;
  std::cerr << "cerr after sync_with_stdio(false)\n";
  runtime::panic("unsynchronised output done");
}

// What sync_with_stdio(false) does where it cannot be caught: a buffer of
// its own on stdout.
void seal_writes_through_a_buffer_of_its_own() {
  __gnu_cxx::stdio_filebuf<char> own(stdout, std::ios::out);
  std::ostream out(&own);
  // std::endl flushes `own` before it is destroyed at the end of the function.
  out << "through a buffer of its own" << std::endl;
}

void seal_holds_the_stdout_lock() {
  // While the lock is held, any other thread's stdio call on stdout waits; funlockfile is reached
  // only after the 30 s sleep.
  flockfile(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  funlockfile(stdout);
}

void seal_fails_after_100ms() {
  // Fails at 100 ms, while HOLDS_LOCK may still hold stdout if both run at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  runtime::panic("failed while another test holds stdout");
}

// clang-format off
constexpr test::TestDescAndFn LEAVES_THREAD = TEST_INTEGRATION(identity_leaves_a_printing_thread, 239, 6);
constexpr test::TestDescAndFn TAKES_300MS = TEST_INTEGRATION(identity_rotation_takes_300ms, 249, 6);
constexpr test::TestDescAndFn BUFFERS = TEST_INTEGRATION(seal_buffers_stdout_then_fails, 254, 6);
constexpr test::TestDescAndFn PRINTS_A_LINE = TEST_INTEGRATION(seal_prints_a_line_then_fails, 264, 6);
constexpr test::TestDescAndFn WIDE = TEST_INTEGRATION(seal_prints_wide_then_fails, 271, 6);
constexpr test::TestDescAndFn UNSYNCHRONISED = TEST_INTEGRATION(seal_unsynchronises_streams_then_fails, 285, 6);
constexpr test::TestDescAndFn OWN_BUFFER = TEST_INTEGRATION(seal_writes_through_a_buffer_of_its_own, 294, 6);
constexpr test::TestDescAndFn HOLDS_LOCK = TEST_INTEGRATION(seal_holds_the_stdout_lock, 300, 6);
constexpr test::TestDescAndFn FAILS_SOON = TEST_INTEGRATION(seal_fails_after_100ms, 306, 6);

[[maybe_unused]] constexpr const test::TestDescAndFn* STREAMS[] = {
    &LEAVES_THREAD, &TAKES_300MS, &BUFFERS, &PRINTS_A_LINE, &WIDE, &UNSYNCHRONISED, &OWN_BUFFER,
    &HOLDS_LOCK, &FAILS_SOON};
// clang-format on

}  // namespace fixture

int main() {
#if FIXTURE_TABLE_MANY
  // static, so the tests outlive the pointers that `table` hands to test_main_static.
  static const auto tests = fixture::many();
  std::vector<const test::TestDescAndFn*> table;
  for (const auto& t : tests) table.push_back(&t);
  test::test_main_static(table);
#else
  // FIXTURE_TABLE names one of the arrays above, chosen per build.
  test::test_main_static(fixture::FIXTURE_TABLE);
#endif
}
