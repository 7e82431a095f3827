// Test threads: a pthread with a chosen stack size, named after its test,
// with an alternate signal stack so that running off the end of its stack is
// reported ("thread 'NAME' has overflowed its stack") instead of a bare
// segmentation fault.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <functional>
#include <string>

namespace test {

// For the handler of SIGSEGV and SIGBUS (process_end.hpp): when the fault
// ran a test thread off its stack, says so on standard error and returns true.
bool report_stack_overflow(const siginfo_t* info, const void* context);

// The stack size of test threads: TEST_MIN_STACK, or 2 MiB.
std::size_t test_thread_stack_size();

// Starts `body` on a new thread; raises runtime::Panic when it cannot.
pthread_t spawn_test_thread(std::string name, std::size_t stack_size, std::function<void()> body);
void join_thread(pthread_t thread);
void detach_thread(pthread_t thread);

}  // namespace test
