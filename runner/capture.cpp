#include "runner/capture.hpp"

#include <pthread.h>
#include <sys/types.h>
#include <threads.h>

#include <cerrno>
#include <iostream>
#include <new>

#include "runner/interpose.hpp"

namespace test {
namespace {

thread_local std::shared_ptr<Sink> current_sink;

// The C streams become cookie streams without a buffer, so that every write
// reaches write_dispatched on the writing thread and finds that thread's sink.
ssize_t write_dispatched(void* real, const char* text, std::size_t size) {
  if (Sink* sink = thread_capture()) {
    sink->append({text, size});
    return static_cast<ssize_t>(size);
  }
  auto* stream = static_cast<FILE*>(real);
  std::size_t written = std::fwrite(text, 1, size, stream);
  std::fflush(stream);
  return static_cast<ssize_t>(written);
}

FILE* dispatching_stream(FILE* real) {
  FILE* stream = fopencookie(real, "w", {nullptr, write_dispatched, nullptr, nullptr});
  if (stream == nullptr) return real;
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

}  // namespace

void Sink::append(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!taken_) text_.append(text);
}

std::string Sink::take() {
  std::lock_guard lock(mutex_);
  taken_ = true;
  return std::move(text_);
}

bool Sink::peek(void (*use)(std::string_view, void*), void* context) noexcept {
  if (!mutex_.try_lock()) return false;
  if (!taken_) use(text_, context);
  mutex_.unlock();
  return true;
}

void set_thread_capture(std::shared_ptr<Sink> sink) { current_sink = std::move(sink); }
Sink* thread_capture() { return current_sink.get(); }

// The dispatchers have no buffer of their own, so every write reaches
// overflow/xsputn on the writing thread and finds that thread's sink.
CaptureScope::CaptureScope()
    : out_(std::cout.rdbuf()),
      err_(std::cerr.rdbuf()),
      log_(std::clog.rdbuf()),
      real_stdout_(stdout),
      real_stderr_(stderr) {
  std::cout.flush();
  std::clog.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.rdbuf(&out_);
  std::cerr.rdbuf(&err_);
  std::clog.rdbuf(&log_);
  // glibc lets a program assign its standard streams.
  stdout = dispatching_stream(real_stdout_);
  stderr = dispatching_stream(real_stderr_);
}

CaptureScope::~CaptureScope() {
  std::cout.rdbuf(out_.real());
  std::cerr.rdbuf(err_.real());
  std::clog.rdbuf(log_.real());
  // The dispatching streams stay open: a thread a test started may still
  // hold one and write to it after the run, and its sink then drops the text.
  stdout = real_stdout_;
  stderr = real_stderr_;
}

CaptureScope::Dispatch::int_type CaptureScope::Dispatch::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  if (Sink* sink = thread_capture()) {
    const char c = traits_type::to_char_type(ch);
    sink->append({&c, 1});
    return ch;
  }
  return real_->sputc(traits_type::to_char_type(ch));
}

std::streamsize CaptureScope::Dispatch::xsputn(const char* text, std::streamsize count) {
  if (Sink* sink = thread_capture()) {
    sink->append({text, static_cast<std::size_t>(count)});
    return count;
  }
  return real_->sputn(text, count);
}

int CaptureScope::Dispatch::sync() { return thread_capture() != nullptr ? 0 : real_->pubsync(); }

}  // namespace test

// Thread start, wrapped so that a thread started by a capturing thread takes
// its sink.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));
// A static C library's own name for it (its pthread_create is weak there and
// gives way to this file's); absent from the shared one.
extern "C" int __pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

namespace {

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// In a static C library thrd_create needs __pthread_create, so taking its
// address links that in; with a shared one it costs nothing.
[[gnu::used]] const auto link_static_thread_start = &thrd_create;

CreateThread next_pthread_create() {
  static const CreateThread next =
      &__pthread_create != nullptr
          ? &__pthread_create
          : test::next_definition<CreateThread>(&__interceptor_pthread_create, "pthread_create");
  return next;
}

struct Inheriting {
  void* (*start)(void*);
  void* arg;
  std::shared_ptr<test::Sink> sink;
};

void* start_inheriting(void* raw) {
  std::unique_ptr<Inheriting> inheriting(static_cast<Inheriting*>(raw));
  test::set_thread_capture(std::move(inheriting->sink));
  auto start = inheriting->start;
  void* arg = inheriting->arg;
  inheriting.reset();
  return start(arg);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  if (!test::current_sink) return next_pthread_create()(thread, attr, start, arg);
  std::unique_ptr<Inheriting> inheriting(new (std::nothrow)
                                             Inheriting{start, arg, test::current_sink});
  if (!inheriting) return EAGAIN;
  int error = next_pthread_create()(thread, attr, start_inheriting, inheriting.get());
  if (error == 0) inheriting.release();  // the new thread owns it now
  return error;
}
