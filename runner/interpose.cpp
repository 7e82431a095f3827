#include "runner/interpose.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include "runner/asan.hpp"
#include "runner/backtrace.hpp"
#include "runner/process_end.hpp"

extern "C" void __interceptor___cxa_throw(void*, void*, void (*)(void*))
    __attribute__((weak, noreturn));
// With --wrap=__cxa_throw: the C++ runtime's definition when it is linked in
// statically, else this file's own (a shared runtime is found as displaced).
extern "C" void __real___cxa_throw(void*, void*, void (*)(void*)) __attribute__((weak, noreturn));
extern "C" [[noreturn]] void recording_cxa_throw(void* thrown, void* type, void (*destroy)(void*));
extern "C" void __interceptor__exit(int) __attribute__((weak, noreturn));

namespace test {

using Exit = void (*)(int);

namespace {

using Throw = void (*)(void*, void*, void (*)(void*));

Throw next_cxa_throw() {
  static const Throw next = [] {
    Throw linked = &__real___cxa_throw;
    // Opaque to the compiler, which takes two functions' addresses to differ.
    asm("" : "+r"(linked));
    if (linked != nullptr && linked != &recording_cxa_throw) return linked;
    return next_definition<Throw>(&__interceptor___cxa_throw, "__cxa_throw");
  }();
  return next;
}

// Null in a static program, which has no other _exit to find.
Exit next_exit() {
  static const Exit next = next_definition<Exit>(&__interceptor__exit, "_exit");
  return next;
}

// Sanitizers wrap _exit only: their wrapper finishes their work first, which
// may wait for the tests still running.
Exit next_capital_exit() {
  static const Exit next = next_definition<Exit>(nullptr, "_Exit");
  return next;
}

}  // namespace

void resolve_displaced_definitions() {
  (void)next_cxa_throw();
  (void)next_exit();
  (void)next_capital_exit();
}

void exit_immediately(int status) {
  if (Exit next = next_capital_exit()) next(status);
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

}  // namespace test

extern "C" [[gnu::noinline]] void recording_cxa_throw(void* thrown, void* type,
                                                      void (*destroy)(void*)) {
  test::record_throw(thrown, __builtin_return_address(0));
  test::next_cxa_throw()(thrown, type, destroy);
  __builtin_unreachable();
}

#ifdef RUNNER_ASAN
// AddressSanitizer's runtime defines __cxa_throw weakly too (clang links it
// into the program), so here this one must be strong; such a program never
// links the C++ runtime statically.
extern "C" void __cxa_throw(void* thrown, void* type, void (*destroy)(void*))
    __attribute__((noreturn, alias("recording_cxa_throw")));
#else
extern "C" void __cxa_throw(void* thrown, void* type, void (*destroy)(void*))
    __attribute__((weak, noreturn, alias("recording_cxa_throw")));
#endif
extern "C" void __wrap___cxa_throw(void* thrown, void* type, void (*destroy)(void*))
    __attribute__((noreturn, alias("recording_cxa_throw")));

extern "C" void _exit(int status) {
  test::ending_process("_exit", &status);
  if (test::Exit next = test::next_exit()) next(status);
  test::exit_immediately(status);
}

extern "C" void _Exit(int status) noexcept {
  test::ending_process("_Exit", &status);
  test::exit_immediately(status);
}
