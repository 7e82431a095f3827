#include "runner/capture.hpp"

#include <iostream>

namespace test {
namespace {
thread_local std::string* current_sink = nullptr;
}  // namespace

void set_thread_capture(std::string* sink) { current_sink = sink; }
std::string* thread_capture() { return current_sink; }

// The dispatchers have no buffer of their own, so every write reaches
// overflow/xsputn on the writing thread and finds that thread's sink.
CaptureScope::CaptureScope() : out_(std::cout.rdbuf()), err_(std::cerr.rdbuf()) {
  std::cout.flush();
  std::cout.rdbuf(&out_);
  std::cerr.rdbuf(&err_);
}

CaptureScope::~CaptureScope() {
  std::cout.rdbuf(out_.real());
  std::cerr.rdbuf(err_.real());
}

CaptureScope::Dispatch::int_type CaptureScope::Dispatch::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  if (std::string* sink = current_sink) {
    sink->push_back(traits_type::to_char_type(ch));
    return ch;
  }
  return real_->sputc(traits_type::to_char_type(ch));
}

std::streamsize CaptureScope::Dispatch::xsputn(const char* text, std::streamsize count) {
  if (std::string* sink = current_sink) {
    sink->append(text, static_cast<std::size_t>(count));
    return count;
  }
  return real_->sputn(text, count);
}

int CaptureScope::Dispatch::sync() { return current_sink != nullptr ? 0 : real_->pubsync(); }

}  // namespace test
