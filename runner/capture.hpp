// Per-thread capture of a test's output. While a CaptureScope is installed,
// whatever a thread that has a sink writes to std::cout, std::cerr, std::clog
// or the C streams stdout and stderr (printf, puts, fprintf, ...) goes to that
// sink; other threads write through to the real streams. A thread started by
// a thread that has a sink takes the same sink, so output of a test's helper
// threads lands in that test's capture.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

namespace test {

// What one test printed. The threads that the test starts share it and may
// outlive the test: once taken, their writes are dropped.
class Sink {
 public:
  void append(std::string_view text);
  std::string take();
  // For a process about to die (a signal handler among its callers): hands
  // `use` the text captured so far, unless a thread is writing to the sink
  // at this moment (then false). Neither allocates nor waits.
  bool peek(void (*use)(std::string_view text, void* context), void* context) noexcept;

 private:
  std::mutex mutex_;
  std::string text_;
  bool taken_ = false;
};

// The calling thread's sink (nullptr: not capturing).
void set_thread_capture(std::shared_ptr<Sink> sink);
Sink* thread_capture();

class CaptureScope {
 public:
  CaptureScope();
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

 private:
  class Dispatch : public std::streambuf {
   public:
    explicit Dispatch(std::streambuf* real) : real_(real) {}
    std::streambuf* real() const { return real_; }

   protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

   private:
    std::streambuf* real_;
  };

  Dispatch out_;
  Dispatch err_;
  Dispatch log_;
  FILE* real_stdout_;
  FILE* real_stderr_;
};

}  // namespace test
