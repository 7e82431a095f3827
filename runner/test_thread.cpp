#include "runner/test_thread.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "runner/asan.hpp"
#include "runner/backtrace.hpp"
#include "runner/process_end.hpp"
#include "runner/utf8.hpp"

#ifdef RUNNER_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace test {
namespace {

// A short backtrace ends above this frame.
[[gnu::noinline]] TestOutcome call_test_function(StaticTestFn fn) {
  mark_test_function_frame(__builtin_frame_address(0));
  TestOutcome outcome = fn();
  // Keeps this frame on the stack: a tail call would leave no frame to end at.
  asm volatile("" ::: "memory");
  mark_test_function_frame(nullptr);
  return outcome;
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? readable.get() : type.name();
}

TestResult calc_result(const TestDesc& desc, const std::optional<std::string>& panic_message,
                       bool panicked, const TestOutcome& outcome, const Options& options,
                       Duration exec_time) {
  TestResult result;
  switch (desc.should_panic) {
    case ShouldPanic::No:
      if (panicked) {
        result.kind = ResultKind::Failed;
      } else if (outcome.failure) {
        result = {ResultKind::FailedMsg, *outcome.failure};
      }
      break;
    case ShouldPanic::Yes:
    case ShouldPanic::YesWithMessage:
      if (!panicked) {
        result = {ResultKind::FailedMsg, "test did not panic as expected"};
      } else if (desc.should_panic == ShouldPanic::YesWithMessage &&
                 (!panic_message ||
                  panic_message->find(desc.should_panic_expected) == std::string::npos)) {
        result = {ResultKind::FailedMsg,
                  "panic did not contain expected string\n      panic message: `\"" +
                      panic_message.value_or("") + "\"`,\n expected substring: `\"" +
                      std::string(desc.should_panic_expected) + "\"`"};
      }
      break;
  }
  if (result.kind == ResultKind::Ok && options.time_options &&
      options.time_options->error_on_excess &&
      exec_time >= options.time_options->threshold(desc.test_type).critical) {
    result.kind = ResultKind::TimedFail;
  }
  return result;
}

// AddressSanitizer marks a frame's dead locals and clears the marks when the
// frame returns or a C++ exception passes; the unwinding of pthread_exit and
// cancellation does neither, so the frames it skipped must be cleared here
// before this thread reuses their stack.
void forget_unwound_frames() {
#ifdef RUNNER_ASAN
  __asan_handle_no_return();
#endif
}

}  // namespace

// Runs on the test's own thread. The unwinding of pthread_exit and
// cancellation carries no exception object, which UBSan's null check on its
// handler's reference takes for an error.
__attribute__((no_sanitize("null"))) void run_on_this_thread(std::size_t id,
                                                             const TestDescAndFn& test,
                                                             RunShared& shared) {
  const Options& options = shared.options;
  const std::string name(test.desc.name);
  std::shared_ptr<Sink> captured;
  if (!options.nocapture) captured = std::make_shared<Sink>();
  set_thread_capture(captured);
  RunningTest running(test.desc.name, captured.get());
  TestOutcome outcome;
  bool panicked = false;
  std::optional<std::string> panic_message;
  auto start = Clock::now();
  auto send_result = [&] {
    Duration exec_time = Clock::now() - start;
    set_thread_capture(nullptr);
    CompletedTest done;
    done.id = id;
    done.result = calc_result(test.desc, panic_message, panicked, outcome, options, exec_time);
    if (options.time_options) done.exec_time = exec_time;
    if (captured) {
      // Its output is no longer there for a dying process to show.
      running.finish();
      // A passing test's output is only ever shown with --show-output.
      Captured output = captured->take();
      if (done.result.kind != ResultKind::Ok || options.display_output) {
        if (!valid_utf8(output.pieces())) output = Captured(lossy_utf8(output.str()));
        done.output = std::move(output);
      }
    } else {
      flush_standard_streams_unless_held();
    }
    shared.results.push(std::move(done));
  };
  try {
    outcome = call_test_function(test.testfn);
  } catch (const runtime::Panic& panic) {
    panicked = true;
    panic_message = panic.message();
    shared.panics.report(name, panic);
  } catch (const std::exception& error) {
    // Not raised by a check: no position, so the exception's type says where.
    panicked = true;
    panic_message = type_name(typeid(error)) + ": " + error.what();
    shared.panics.report(name, "", *panic_message);
  } catch (abi::__forced_unwind&) {
    // pthread_exit or cancellation: the thread ends here whatever we do, so
    // the test fails and the unwinding goes on.
    forget_unwound_frames();
    panicked = true;
    shared.panics.report(name, "", "the test's thread was ended by pthread_exit or cancellation");
    send_result();
    throw;
  } catch (...) {
    panicked = true;
    shared.panics.report(name, "", "an exception of unknown type");
  }
  send_result();
}

}  // namespace test
