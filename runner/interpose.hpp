// The functions of the C and C++ runtimes that the runner wraps by defining
// them itself, each handing on to the definition it displaced:
//
//   __cxa_throw     records where each exception was thrown (backtrace.hpp).
//                   Weak (but under AddressSanitizer), so that a static C++
//                   runtime keeps its own; the runner's link option
//                   --wrap=__cxa_throw then routes every throw through
//                   __wrap___cxa_throw instead.                 (interpose.cpp)
//   _exit, _Exit    a test that ends the process early fails the run
//                   (process_end.hpp).                          (interpose.cpp)
//   pthread_create  a thread started by a capturing thread takes its sink
//                   (capture.hpp).                                (capture.cpp)
//   setvbuf, setbuffer, setbuf, setlinebuf, fwide; wprintf, fwprintf,
//   vwprintf, vfwprintf and their __*_chk forms; fputwc, putwc, putwchar,
//   fputws and their _unlocked forms; std::ios_base::sync_with_stdio
//                   keep the captured streams unbuffered, narrow and
//                   synchronised (capture.hpp).                   (capture.cpp)
//
// The displaced definition is a sanitizer's interceptor when one is linked in
// (statically with clang, so it is found by its own weak name), else the next
// library's, else (a static C library) the C library's own name for it or for
// the function it hands on to.
#pragma once

#include <dlfcn.h>

namespace test {

// `interceptor`: the address of the sanitizer's weak `__interceptor_NAME`,
// null without a sanitizer.
template <typename Function>
Function next_definition(Function interceptor, const char* name) {
  if (interceptor != nullptr) return interceptor;
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Looks the displaced definitions up now, before any test runs: a forked
// child that calls _exit must not have to (the lookup may take locks).
void resolve_displaced_definitions();

// The displaced _Exit: ends the process at once, running no handler (nor a
// sanitizer's end of run).
[[noreturn]] void exit_immediately(int status);

}  // namespace test
