#include "runner/process_end.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "runner/capture.hpp"
#include "runner/interpose.hpp"
#include "runner/thread.hpp"

namespace test {
namespace {

// What the handlers below read. A signal handler reaches nothing but
// process-wide data, so this is, and it is written with atomics only.
constexpr int SLOTS = 1024;
// READING: its output is being written; the test's thread waits before it
// takes the output (or the process ends first).
enum SlotState : int { FREE, CLAIMED, LIVE, READING };

struct Slot {
  std::atomic<int> state{FREE};
  std::string_view name;
  Sink* sink = nullptr;
  pid_t thread = 0;
};

Slot running[SLOTS];
std::atomic<bool> run_over{false};
std::atomic<bool> overflow_named{false};
std::atomic<pid_t> reporter{0};  // the thread writing the outputs, 0: none
pid_t runner_process = 0;        // a forked child is no test's end

constexpr int FATAL_SIGNALS[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previous[std::size(FATAL_SIGNALS)];

void write_all(std::string_view text) {
  while (!text.empty()) {
    const ssize_t done = ::write(STDERR_FILENO, text.data(), text.size());
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(done));
  }
}

void write_number(int value) {
  char digits[16];
  char* end = digits + sizeof digits;
  char* p = end;
  const bool negative = value < 0;
  unsigned magnitude = negative ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  write_all({p, static_cast<std::size_t>(end - p)});
}

// As the failures section shows a test's output; nothing when it captured
// nothing, unless `even_empty`. Answers whether it wrote.
bool write_block(const Slot& slot, bool even_empty) {
  const bool empty = slot.sink->empty_unlocked();
  if (empty && !even_empty) return false;
  write_all("\n---- ");
  write_all(slot.name);
  write_all(" stdout ----\n");
  slot.sink->write_unlocked(STDERR_FILENO);
  write_all("\n");
  return true;
}

// The test the calling thread works for: its own, the one whose capture it
// shares (a helper thread), or else the only one running; -1 if unknown.
int dying_test() {
  const pid_t self = gettid();
  const Sink* sink = thread_capture();
  int only = -1;
  int live = 0;
  for (int i = 0; i < SLOTS; ++i) {
    if (running[i].state.load(std::memory_order_acquire) != LIVE) continue;
    if (running[i].thread == self || (sink != nullptr && running[i].sink == sink)) return i;
    only = i;
    ++live;
  }
  return live == 1 ? only : -1;
}

// The dying test's output first, then what the others captured so far.
// Returns whether anything was written.
bool write_outputs(int dying, bool even_empty) {
  bool written = false;
  auto write = [&written](int i, bool even_empty) {
    int live = LIVE;
    if (running[i].sink == nullptr || !running[i].state.compare_exchange_strong(live, READING)) {
      return;
    }
    written = write_block(running[i], even_empty) || written;
    running[i].state.store(LIVE);
  };
  if (dying >= 0) write(dying, even_empty);
  for (int i = 0; i < SLOTS; ++i) {
    if (i != dying) write(i, false);
  }
  return written;
}

// One thread at a time writes; another that ends the process meanwhile waits
// for it, unless it is the writer itself (a signal raised while writing).
bool claim_report() {
  const pid_t self = gettid();
  for (;;) {
    pid_t none = 0;
    if (reporter.compare_exchange_strong(none, self)) return true;
    if (none == self) return false;
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
}

const struct sigaction& previous_action(int signal) {
  std::size_t i = 0;
  while (FATAL_SIGNALS[i] != signal) ++i;
  return previous[i];
}

void take_default_action(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
}

void pass_on(int signal, siginfo_t* info, void* context) {
  const struct sigaction& before = previous_action(signal);
  const bool with_info = (before.sa_flags & SA_SIGINFO) != 0;
  if (with_info ? before.sa_sigaction != nullptr
                : before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
    // A handler installed to run once expects the default action next time.
    if ((static_cast<unsigned>(before.sa_flags) & SA_RESETHAND) != 0) take_default_action(signal);
    if (with_info) {
      before.sa_sigaction(signal, info, context);
    } else {
      before.sa_handler(signal);
    }
    return;
  }
  // Blocked until this handler returns, then the default action ends the
  // process as it would have without the runner.
  take_default_action(signal);
  raise(signal);
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  if ((signal == SIGSEGV || signal == SIGBUS) && report_stack_overflow(info, context)) {
    overflow_named.store(true);
    std::abort();
  }
  // Sent (not a fault) while the program ignores it: nothing happens. Not
  // for SIGABRT, whose ignoring abort() overrides.
  const struct sigaction& before = previous_action(signal);
  if (signal != SIGABRT && (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN &&
      info->si_code <= 0) {
    return;
  }
  const int saved_errno = errno;
  if (getpid() == runner_process && claim_report()) {
    write_outputs(dying_test(), !overflow_named.load());
    reporter.store(0);
  }
  errno = saved_errno;
  pass_on(signal, info, context);
}

void on_exit_called(int status, void*) { ending_process("exit", &status); }

void on_quick_exit_called() { ending_process("quick_exit", nullptr); }

}  // namespace

void ending_process(std::string_view how, const int* status) {
  if (run_over.load() || gettid() == getpid() || getpid() != runner_process) return;
  if (!claim_report()) return;
  // exit() flushes the C streams only after its handlers, and the process
  // ends here without them; a stream a thread holds is left as it is.
  flush_standard_streams_unless_held();
  const int dying = dying_test();
  // A block ends with an empty line already.
  write_all(write_outputs(dying, true) ? "error: " : "\nerror: ");
  if (dying >= 0) {
    write_all("test ");
    write_all(running[dying].name);
  } else {
    write_all("a test");
  }
  write_all(" ended the process with ");
  write_all(how);
  if (status != nullptr) {
    write_all("(");
    write_number(*status);
    write_all(")");
  }
  write_all(" before the run finished\n");
  exit_immediately(101);
}

void install_process_end_handlers() {
  runner_process = getpid();
  resolve_displaced_definitions();
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
    sigaction(FATAL_SIGNALS[i], &action, &previous[i]);
  }
  on_exit(on_exit_called, nullptr);
  at_quick_exit(on_quick_exit_called);
}

void end_of_run() { run_over.store(true); }

RunningTest::RunningTest(std::string_view name, Sink* sink) : slot_(-1) {
  for (int i = 0; i < SLOTS; ++i) {
    int free = FREE;
    if (!running[i].state.compare_exchange_strong(free, CLAIMED)) continue;
    running[i].name = name;
    running[i].sink = sink;
    running[i].thread = gettid();
    running[i].state.store(LIVE, std::memory_order_release);
    slot_ = i;
    return;
  }
}

RunningTest::~RunningTest() { finish(); }

void RunningTest::finish() {
  if (slot_ < 0) return;
  for (int live = LIVE; !running[slot_].state.compare_exchange_strong(live, FREE); live = LIVE) {
    const timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
  slot_ = -1;
}

}  // namespace test
