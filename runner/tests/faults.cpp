// A program built with the runner whose tests end the process or throw in
// the ways that used to lose their report: a failed assert, std::terminate,
// a wild write, exit and its kin, and exceptions passed on through
// std::exception_ptr. The driver picks one or a few of them by name.
// A failed assert is one of the faults, in every build.
#undef NDEBUG
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "runner/test.hpp"
#include "tarvine/panic.hpp"

namespace faults {

// Set once prints_then_waits has printed. With FAULTS_BESIDE set, a test
// that ends the process waits for it, so that there is output of a test
// running beside it to show.
std::atomic<bool> beside_printed{false};

void wait_for_the_test_beside() {
  if (std::getenv("FAULTS_BESIDE") == nullptr) return;
  while (!beside_printed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void assert_fails() {
  wait_for_the_test_beside();
  std::printf("checking the record\n");
  volatile int fields = 3;
  assert(fields == 2);
}

[[gnu::noinline]] void seal_or_throw() noexcept(false) {
  throw std::runtime_error("the key store is locked");
}

void noexcept_function_throws() {
  wait_for_the_test_beside();
  std::cout << "sealing under a noexcept contract" << std::endl;
  [&]() noexcept { seal_or_throw(); }();
}

// std::terminate on a thread the test started: still the test's death.
void helper_thread_throws() {
  wait_for_the_test_beside();
  std::printf("starting the sealer\n");
  std::thread([] { throw std::runtime_error("the sealer gave up"); }).join();
}

void wild_write() {
  wait_for_the_test_beside();
  std::puts("writing through a stale pointer");
  volatile std::uintptr_t stale = 0x10;
  *reinterpret_cast<volatile int*>(stale) = 1;
}

void exit_zero() {
  std::printf("leaving early\n");
  std::exit(0);
}

void quick_exit_zero() {
  std::printf("leaving quickly\n");
  std::quick_exit(0);
}

void underscore_exit_zero() {
  std::printf("leaving at once\n");
  _exit(0);
}

void underscore_capital_exit_zero() {
  std::printf("leaving at once too\n");
  _Exit(0);
}

void prints_then_waits() {
  std::printf("still sealing\n");
  beside_printed.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(2));
}

// A child process's _exit is no test ending the run.
void passes_after_a_child_exits() {
  const pid_t child = fork();
  if (child == 0) _exit(7);
  int status = 0;
  TEST_ASSERT_EQ(waitpid(child, &status, 0), child);
  TEST_ASSERT_EQ(WEXITSTATUS(status), 7);
}

// Holds stdout's lock a long while, as a test's own logging might.
void holds_stdout() {
  flockfile(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  funlockfile(stdout);
}

// Prints nothing: stdout may be held by the test beside it.
void exits_later() {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::exit(0);
}

// A helper thread that never printed corrupts the heap; the C library aborts
// inside free, holding the allocator's lock, so the runner's handler must
// not allocate.
void helper_thread_corrupts_the_heap() {
  std::thread([] {
    // Too large for the per-thread cache: freeing it checks its neighbour.
    char* record = static_cast<char*>(std::malloc(4096));
    char* next = static_cast<char*>(std::malloc(4096));
    // The allocator's size field of `next`, just before it.
    volatile std::uintptr_t header = reinterpret_cast<std::uintptr_t>(next) - sizeof(std::size_t);
    volatile std::size_t* size = reinterpret_cast<volatile std::size_t*>(header);
    *size = *size & ~std::size_t{1};  // "the chunk before me is free"
    std::free(record);
  }).join();
}

// Raises a signal that the program ignores (FAULTS_IGNORE_SIGFPE).
void raises_an_ignored_signal() {
  std::printf("raising\n");
  raise(SIGFPE);
}

void sleeps_then_passes() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

struct Stuck {};

// The earlier int throw on this thread is not the exception reported.
void rethrows_a_helper_threads_exception() {
  try {
    throw 1;
  } catch (int) {
  }
  std::exception_ptr failure;
  std::thread([&failure] {
    try {
      throw Stuck{};
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  std::rethrow_exception(failure);
}

// The made exception may take the first one's memory; its backtrace is not its own.
void rethrows_a_made_exception() {
  try {
    throw std::runtime_error("first");
  } catch (const std::exception&) {
  }
  std::rethrow_exception(std::make_exception_ptr(std::runtime_error("second")));
}

// Wide text through each wide function capture wraps, from a helper thread
// too, and to a stream of the test's own, which the C library writes itself.
void prints_wide() {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::wprintf(L"wprintf %d\n", 1);
  std::fwprintf(stdout, L"fwprintf %ls\n", L"two");
  std::putwchar(L'p');
  std::putwc(L'\n', stdout);
  std::fputwc(L'c', stdout);
  fputwc_unlocked(L'\n', stdout);
  std::fputws(L"fputws\n", stdout);
  fputws_unlocked(L"fputws_unlocked\n", stdout);
  std::wcout << L"wcout " << 3 << std::endl;
  std::thread([] { std::fwprintf(stderr, L"helper %d\n", 4); }).join();
  std::wprintf(L"caf\u00e9\n");
  FILE* own = std::tmpfile();
  TEST_ASSERT(own != nullptr);
  TEST_ASSERT_EQ(std::fwide(own, 1), 1);
  std::fwprintf(own, L"own %d", 5);
  std::fputwc(L'!', own);
  std::fputws(L" \u00fcber", own);
  std::rewind(own);
  wchar_t back[32] = {};
  TEST_ASSERT(std::fgetws(back, 32, own) != nullptr);
  std::fclose(own);
  std::setlocale(LC_CTYPE, "C");
  TEST_ASSERT(std::wstring_view(back) == L"own 5! \u00fcber");
}

void panics() { runtime::panic("record 2 could not be sealed"); }

void passes() {}

// This file's text (generated at build time), where each descriptor finds
// the line and column of its test function's name.
constexpr std::string_view SOURCE =
#include "faults_source.inc"
    ;

constexpr test::TestDescAndFn TESTS[] = {
    TEST_INTEGRATION_IN(assert_fails, SOURCE),
    TEST_INTEGRATION_IN(exit_zero, SOURCE),
    TEST_INTEGRATION_IN(exits_later, SOURCE),
    TEST_INTEGRATION_IN(helper_thread_corrupts_the_heap, SOURCE),
    TEST_INTEGRATION_IN(helper_thread_throws, SOURCE),
    TEST_INTEGRATION_IN(holds_stdout, SOURCE),
    TEST_INTEGRATION_IN(noexcept_function_throws, SOURCE),
    TEST_INTEGRATION_IN(panics, SOURCE),
    TEST_INTEGRATION_IN(passes, SOURCE),
    TEST_INTEGRATION_IN(passes_after_a_child_exits, SOURCE),
    TEST_INTEGRATION_IN(prints_then_waits, SOURCE),
    TEST_INTEGRATION_IN(prints_wide, SOURCE),
    TEST_INTEGRATION_IN(quick_exit_zero, SOURCE),
    TEST_INTEGRATION_IN(raises_an_ignored_signal, SOURCE),
    TEST_INTEGRATION_IN(rethrows_a_helper_threads_exception, SOURCE),
    TEST_INTEGRATION_IN(rethrows_a_made_exception, SOURCE),
    TEST_INTEGRATION_IN(sleeps_then_passes, SOURCE),
    TEST_INTEGRATION_IN(underscore_capital_exit_zero, SOURCE),
    TEST_INTEGRATION_IN(underscore_exit_zero, SOURCE),
    TEST_INTEGRATION_IN(wild_write, SOURCE),
};
constexpr auto TABLE = test::references(TESTS);

// Says so, then lets the fault happen again with the default action.
void on_segv(int) {
  constexpr std::string_view text = "the application's SIGSEGV handler ran\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  signal(SIGSEGV, SIG_DFL);
}

// Says so and returns: installed to run once, it leaves the next fault to
// the default action.
void on_segv_once(int) {
  constexpr std::string_view text = "the application's one-time SIGSEGV handler ran\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace faults

int main() {
  // A program may install its own fault handler before the runner starts.
  if (const char* handler = std::getenv("FAULTS_SEGV_HANDLER")) {
    if (std::string_view(handler) == "once") {
      struct sigaction action {};
      action.sa_handler = faults::on_segv_once;
      action.sa_flags = static_cast<int>(SA_RESETHAND);
      sigaction(SIGSEGV, &action, nullptr);
    } else {
      signal(SIGSEGV, faults::on_segv);
    }
  }
  if (std::getenv("FAULTS_IGNORE_SIGFPE") != nullptr) signal(SIGFPE, SIG_IGN);
  test::test_main_static(faults::TABLE);
}
