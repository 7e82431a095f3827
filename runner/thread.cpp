#include "runner/thread.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runner/options.hpp"
#include "tarvine/panic.hpp"

namespace test {
namespace {

constexpr std::size_t DEFAULT_STACK = 2 * 1024 * 1024;
constexpr std::size_t ALT_STACK = 64 * 1024;

// Read by the signal handler on the thread that faulted: the lowest usable
// address of its stack, and the guard below it.
thread_local const char* guard_thread_name = nullptr;
thread_local std::uintptr_t guard_low = 0;
thread_local std::uintptr_t stack_low = 0;
thread_local std::uintptr_t stack_high = 0;

void write_stderr(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

// Decimal digits by hand: nothing that allocates or locks is safe in a
// signal handler.
void write_stderr_number(unsigned long value) {
  char digits[24];
  char* p = digits + sizeof digits;
  *--p = '\0';
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  write_stderr(p);
}

std::uintptr_t stack_pointer(const void* context) {
  const auto& registers = static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(registers.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return registers.sp;
#else
  (void)registers;
  return 0;
#endif
}

// A fault in the guard page, or below the stack while the stack pointer is
// below it too: one frame larger than the guard jumps over it.
bool overflowed(std::uintptr_t address, std::uintptr_t sp) {
  if (guard_thread_name == nullptr || address >= stack_high) return false;
  if (address >= guard_low && address < stack_low) return true;
  return address < stack_low && sp < stack_low && sp > 0;
}

struct Start {
  std::string name;
  std::function<void()> body;
};

// This thread's stack and the guard page below it (at least one page, as
// glibc's reported bounds may include the guard).
void remember_stack(const char* name) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto base = reinterpret_cast<std::uintptr_t>(low);
  guard_low = base - std::max<std::uintptr_t>(guard, page);
  stack_low = base + page;
  stack_high = base + size;
  guard_thread_name = name;
}

// The stack the fault handler runs on, for as long as the thread runs its
// test; released also when pthread_exit or cancellation unwinds the thread.
class AltStack {
 public:
  explicit AltStack(const char* name)
      : memory_(
            mmap(nullptr, ALT_STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    if (memory_ == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory_;
    stack.ss_size = ALT_STACK;
    sigaltstack(&stack, nullptr);
    remember_stack(name);
  }
  ~AltStack() {
    guard_thread_name = nullptr;
    if (memory_ == MAP_FAILED) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, ALT_STACK);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  void* memory_;
};

void* thread_main(void* raw) {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  // The kernel keeps 15 bytes of a thread's name; reports use the full name.
  pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  AltStack alt(start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

bool report_stack_overflow(const siginfo_t* info, const void* context) {
  if (!overflowed(reinterpret_cast<std::uintptr_t>(info->si_addr), stack_pointer(context))) {
    return false;
  }
  write_stderr("\nthread '");
  write_stderr(guard_thread_name);
  write_stderr("' (");
  write_stderr_number(static_cast<unsigned long>(::gettid()));
  write_stderr(") has overflowed its stack\nfatal runtime error: stack overflow, aborting\n");
  return true;
}

std::size_t test_thread_stack_size() { return min_stack_variable().value_or(DEFAULT_STACK); }

pthread_t spawn_test_thread(std::string name, std::size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  stack_size = std::max(stack_size, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  stack_size = (stack_size + page - 1) / page * page;
  int error = pthread_attr_setstacksize(&attr, stack_size);
  auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (error != 0) runtime::panic("failed to spawn thread: " + std::string(std::strerror(error)));
  start.release();  // the thread owns it now
  return thread;
}

void join_thread(pthread_t thread) { pthread_join(thread, nullptr); }
void detach_thread(pthread_t thread) { pthread_detach(thread); }

}  // namespace test
