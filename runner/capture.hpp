// Per-thread capture of std::cout and std::cerr. While a CaptureScope is
// installed, whatever a thread that has a sink writes to either stream goes
// to that sink; other threads write through to the real streams.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace test {

// The calling thread's sink (nullptr: not capturing). Set by the test thread
// that owns the string, read only by that thread.
void set_thread_capture(std::string* sink);
std::string* thread_capture();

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
};

}  // namespace test
