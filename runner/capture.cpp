#include "runner/capture.hpp"

#include <pthread.h>
#include <threads.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <iostream>
#include <new>
#include <type_traits>
#include <utility>

#include "runner/interpose.hpp"

namespace test {

// A page-aligned mapping of its own: released pages go back to the system at
// once, and bytes once written never move.
struct Captured::Chunk {
  explicit Chunk(std::size_t mapping) : capacity(mapping - sizeof(Chunk)) {}
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  std::size_t mapping() const { return capacity + sizeof(Chunk); }

  std::atomic<Chunk*> next{nullptr};
  std::atomic<std::size_t> used{0};
  const std::size_t capacity;
};

namespace {

using Chunk = Captured::Chunk;

// Mappings double from a page up to a huge page, which the system fills in
// one fault where it may: megabytes of output cost little more than the copy.
constexpr std::size_t FIRST_MAPPING = 4096;
constexpr std::size_t HUGE_MAPPING = std::size_t{2} << 20;

thread_local std::shared_ptr<Sink> current_sink;
// The same sink, readable where the shared pointer is not: its first use on
// a thread registers a destructor, which allocates, and a signal handler must
// not. Trivially destructible, so reading it never does.
thread_local constinit Sink* current_sink_raw = nullptr;

Chunk* new_chunk(std::size_t mapping) {
  const std::size_t alignment = mapping == HUGE_MAPPING ? HUGE_MAPPING : 0;
  void* memory = mmap(nullptr, mapping + alignment, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  auto* start = static_cast<char*>(memory);
  if (alignment != 0) {
    // Only a huge-page-aligned range can be a huge page.
    char* aligned = reinterpret_cast<char*>(
        (reinterpret_cast<std::uintptr_t>(start) + alignment - 1) & ~(alignment - 1));
    if (aligned > start) munmap(start, static_cast<std::size_t>(aligned - start));
    char* end = start + mapping + alignment;
    if (end > aligned + mapping)
      munmap(aligned + mapping, static_cast<std::size_t>(end - aligned) - mapping);
    start = aligned;
    madvise(start, mapping, MADV_HUGEPAGE);
  }
  return new (start) Chunk(mapping);
}

void release_chain(Chunk* chunk) {
  while (chunk != nullptr) {
    Chunk* next = chunk->next.load(std::memory_order_relaxed);
    const std::size_t mapping = chunk->mapping();
    chunk->~Chunk();
    munmap(chunk, mapping);
    chunk = next;
  }
}

}  // namespace

Captured::Captured(std::string_view text) {
  Sink sink;
  sink.append(text);
  *this = sink.take();
}

Captured::Captured(Captured&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}

Captured& Captured::operator=(Captured&& other) noexcept {
  if (this != &other) {
    release_chain(head_);
    head_ = std::exchange(other.head_, nullptr);
  }
  return *this;
}

Captured::~Captured() { release_chain(head_); }

bool Captured::empty() const { return head_ == nullptr; }

std::vector<std::string_view> Captured::pieces() const {
  std::vector<std::string_view> pieces;
  for (const Chunk* chunk = head_; chunk != nullptr; chunk = chunk->next.load()) {
    pieces.emplace_back(chunk->bytes(), chunk->used.load());
  }
  return pieces;
}

std::string Captured::str() const {
  std::string text;
  for (std::string_view piece : pieces()) text += piece;
  return text;
}

Sink::~Sink() { release_chain(head_.load(std::memory_order_relaxed)); }

bool Sink::append(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (taken_) return true;  // dropped on purpose, not failed
  while (!text.empty()) {
    if (tail_ == nullptr || tail_->used.load(std::memory_order_relaxed) == tail_->capacity) {
      Chunk* chunk = new_chunk(tail_ == nullptr ? FIRST_MAPPING
                                                : std::min(2 * tail_->mapping(), HUGE_MAPPING));
      if (chunk == nullptr) return false;
      (tail_ == nullptr ? head_ : tail_->next).store(chunk, std::memory_order_release);
      tail_ = chunk;
    }
    const std::size_t used = tail_->used.load(std::memory_order_relaxed);
    const std::size_t count = std::min(text.size(), tail_->capacity - used);
    std::memcpy(tail_->bytes() + used, text.data(), count);
    tail_->used.store(used + count, std::memory_order_release);
    text.remove_prefix(count);
  }
  return true;
}

Captured Sink::take() {
  std::lock_guard lock(mutex_);
  taken_ = true;
  tail_ = nullptr;
  return Captured(head_.exchange(nullptr));
}

void Sink::write_unlocked(int fd) const noexcept {
  for (const Chunk* chunk = head_.load(std::memory_order_acquire); chunk != nullptr;
       chunk = chunk->next.load(std::memory_order_acquire)) {
    const char* at = chunk->bytes();
    std::size_t left = chunk->used.load(std::memory_order_acquire);
    while (left > 0) {
      const ssize_t done = ::write(fd, at, left);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) return;
      at += done;
      left -= static_cast<std::size_t>(done);
    }
  }
}

bool Sink::empty_unlocked() const noexcept {
  const Chunk* head = head_.load(std::memory_order_acquire);
  return head == nullptr || head->used.load(std::memory_order_acquire) == 0;
}

void set_thread_capture(std::shared_ptr<Sink> sink) {
  current_sink_raw = sink.get();
  current_sink = std::move(sink);
}
Sink* thread_capture() { return current_sink_raw; }

namespace {

// `text` in the multibyte form of the current locale, appended to `out`; answers
// how many characters converted (fewer than all: the next has no such form).
std::size_t to_multibyte(std::wstring_view text, std::string& out) {
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  std::size_t converted = 0;
  for (wchar_t c : text) {
    const std::size_t length = std::wcrtomb(bytes, c, &state);
    if (length == static_cast<std::size_t>(-1)) break;
    out.append(bytes, length);
    ++converted;
  }
  return converted;
}

// A standard C++ stream's buffer while capture is installed. It has no
// buffer of its own, so every write reaches it on the writing thread and
// finds that thread's sink; wide text is captured in its multibyte form.
template <class Char>
class Dispatch : public std::basic_streambuf<Char> {
  using Base = std::basic_streambuf<Char>;

 public:
  using typename Base::int_type;
  using typename Base::traits_type;

  explicit Dispatch(Base* real) : real_(real) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const Char c = traits_type::to_char_type(ch);
    if (thread_capture() == nullptr) return real_->sputc(c);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

  std::streamsize xsputn(const Char* text, std::streamsize count) override {
    Sink* sink = thread_capture();
    if (sink == nullptr) return real_->sputn(text, count);
    const auto size = static_cast<std::size_t>(count);
    if constexpr (std::is_same_v<Char, char>) {
      return sink->append({text, size}) ? count : 0;
    } else {
      std::string bytes;
      const std::size_t converted = to_multibyte({text, size}, bytes);
      return sink->append(bytes) ? static_cast<std::streamsize>(converted) : 0;
    }
  }

  int sync() override { return thread_capture() != nullptr ? 0 : real_->pubsync(); }

 private:
  Base* real_;
};

// The C streams become cookie streams without a buffer, so that every write
// reaches write_dispatched on the writing thread and finds that thread's sink.
ssize_t write_dispatched(void* real, const char* text, std::size_t size) {
  if (Sink* sink = thread_capture()) {
    return sink->append({text, size}) ? static_cast<ssize_t>(size) : -1;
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
  // The real descriptor, for whatever writes to fileno(stdout) itself: a
  // stream buffer made on stdout after sync_with_stdio(false) in a
  // statically linked C++ library, isatty(fileno(stdout)).
  stream->_fileno = fileno(real);
  return stream;
}

// Everything capture replaces, for the rest of the process.
struct Installed {
  Installed()
      : out(std::cout.rdbuf()),
        err(std::cerr.rdbuf()),
        log(std::clog.rdbuf()),
        wout(std::wcout.rdbuf()),
        werr(std::wcerr.rdbuf()),
        wlog(std::wclog.rdbuf()) {
    std::cout.flush();
    std::clog.flush();
    std::wcout.flush();
    std::wclog.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::cout.rdbuf(&out);
    std::cerr.rdbuf(&err);
    std::clog.rdbuf(&log);
    std::wcout.rdbuf(&wout);
    std::wcerr.rdbuf(&werr);
    std::wclog.rdbuf(&wlog);
    // glibc lets a program assign its standard streams.
    stdout = out_stream = dispatching_stream(stdout);
    stderr = err_stream = dispatching_stream(stderr);
  }

  Dispatch<char> out, err, log;
  Dispatch<wchar_t> wout, werr, wlog;
  FILE* out_stream = nullptr;
  FILE* err_stream = nullptr;
};

// Set once, by the first install_capture, and never cleared.
std::atomic<const Installed*> installed{nullptr};

bool dispatching(FILE* stream) {
  const Installed* capture = installed.load(std::memory_order_acquire);
  return capture != nullptr && stream != nullptr &&
         (stream == capture->out_stream || stream == capture->err_stream);
}

}  // namespace

void install_capture() {
  static const bool once = [] {
    installed.store(new Installed(), std::memory_order_release);
    return true;
  }();
  (void)once;
}

void flush_standard_streams_unless_held() {
  for (FILE* stream : {stdout, stderr}) {
    if (ftrylockfile(stream) != 0) continue;
    fflush_unlocked(stream);
    funlockfile(stream);
  }
}

}  // namespace test

// The stdio functions that would defeat capture, wrapped. The cookie streams
// can neither buffer per thread nor take wide characters: a buffer set on
// them would gather several tests' bytes and hand them to whichever thread
// flushes, and wide output would fail. So on the dispatching streams the
// buffer settings do nothing, and wide text is written in its multibyte form,
// as a wide stream writes it. Other streams get the displaced definitions.

// A static C library's wide functions give way to these wrappers outright:
// there they are reached through its inner names, which the shared library
// does not export. Each of its wide printf forms hands on to
// __vfwprintf_internal (flags 0: without the checks of the __*_chk forms).
extern "C" int __vfwprintf_internal(FILE*, const wchar_t*, va_list, unsigned int)
    __attribute__((weak));
extern "C" int _IO_fwide(FILE*, int) __attribute__((weak));

namespace {

// In a static C library vswprintf needs both inner names, so taking its
// address links them in; with a shared one it costs nothing.
[[gnu::used]] const auto link_static_wide_stdio = &vswprintf;

template <class Function>
Function next(const char* name) {
  return test::next_definition<Function>(nullptr, name);
}

// Wide text as a wide stream would write it; -1 when a character has no
// multibyte form (what came before it is written).
int write_wide(FILE* stream, std::wstring_view text) {
  std::string bytes;
  const std::size_t converted = test::to_multibyte(text, bytes);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  if (converted < text.size()) {
    errno = EILSEQ;
    return -1;
  }
  return written ? static_cast<int>(text.size()) : -1;
}

using WidePrintf = int (*)(FILE*, int, const wchar_t*, va_list);

// The displaced __vfwprintf_chk.
int displaced_vfwprintf(FILE* stream, int flag, const wchar_t* format, va_list args) {
  static const auto real = next<WidePrintf>("__vfwprintf_chk");
  if (real != nullptr) return real(stream, flag, format, args);
  return __vfwprintf_internal(stream, format, args, 0);
}

// Stands in for the displaced character and string functions, which a
// static C library does not keep.
int displaced_fwprintf(FILE* stream, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int count = displaced_vfwprintf(stream, 0, format, args);
  va_end(args);
  return count;
}

int print_wide(FILE* stream, int flag, const wchar_t* format, va_list args) {
  if (!test::dispatching(stream)) return displaced_vfwprintf(stream, flag, format, args);
  wchar_t* text = nullptr;
  std::size_t size = 0;
  FILE* memory = open_wmemstream(&text, &size);
  if (memory == nullptr) return -1;
  const int count = displaced_vfwprintf(memory, flag, format, args);
  std::fclose(memory);
  std::unique_ptr<wchar_t, decltype(&std::free)> owned(text, &std::free);
  if (count < 0) return count;
  return write_wide(stream, {text, size});
}

wint_t put_wide(wchar_t c, FILE* stream, wint_t (*real)(wchar_t, FILE*)) {
  const auto wide = static_cast<wint_t>(c);
  if (test::dispatching(stream)) return write_wide(stream, {&c, 1}) < 0 ? WEOF : wide;
  if (real != nullptr) return real(c, stream);
  return displaced_fwprintf(stream, L"%lc", wide) < 0 ? WEOF : wide;
}

int put_wide_string(const wchar_t* text, FILE* stream, int (*real)(const wchar_t*, FILE*)) {
  if (test::dispatching(stream)) return write_wide(stream, text) < 0 ? -1 : 1;
  if (real != nullptr) return real(text, stream);
  return displaced_fwprintf(stream, L"%ls", text) < 0 ? -1 : 1;
}

}  // namespace

extern "C" {

// The C library's other name for setvbuf, in its shared and its static
// form: a static program has no displaced definition to look up.
int _IO_setvbuf(FILE* stream, char* buffer, int mode, std::size_t size) noexcept;

int setvbuf(FILE* stream, char* buffer, int mode, std::size_t size) noexcept {
  static const auto real = next<decltype(&setvbuf)>("setvbuf");
  if (test::dispatching(stream)) return 0;
  return (real != nullptr ? real : &_IO_setvbuf)(stream, buffer, mode, size);
}

void setbuffer(FILE* stream, char* buffer, std::size_t size) noexcept {
  setvbuf(stream, buffer, buffer != nullptr ? _IOFBF : _IONBF, size);
}

void setbuf(FILE* stream, char* buffer) noexcept { setbuffer(stream, buffer, BUFSIZ); }

void setlinebuf(FILE* stream) noexcept { setvbuf(stream, nullptr, _IOLBF, 0); }

// The dispatching streams take either orientation.
int fwide(FILE* stream, int mode) noexcept {
  static const auto real = next<decltype(&fwide)>("fwide");
  if (test::dispatching(stream)) return mode > 0 ? 1 : mode < 0 ? -1 : 0;
  if (real != nullptr) return real(stream, mode);
  flockfile(stream);
  const int orientation = _IO_fwide(stream, mode);
  funlockfile(stream);
  return orientation;
}

int __vfwprintf_chk(FILE* stream, int flag, const wchar_t* format, va_list args) {
  return print_wide(stream, flag, format, args);
}

int __fwprintf_chk(FILE* stream, int flag, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int count = print_wide(stream, flag, format, args);
  va_end(args);
  return count;
}

int __vwprintf_chk(int flag, const wchar_t* format, va_list args) {
  return print_wide(stdout, flag, format, args);
}

int __wprintf_chk(int flag, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int count = print_wide(stdout, flag, format, args);
  va_end(args);
  return count;
}

int vfwprintf(FILE* stream, const wchar_t* format, va_list args) {
  return print_wide(stream, 0, format, args);
}

int fwprintf(FILE* stream, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int count = print_wide(stream, 0, format, args);
  va_end(args);
  return count;
}

int vwprintf(const wchar_t* format, va_list args) { return print_wide(stdout, 0, format, args); }

int wprintf(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int count = print_wide(stdout, 0, format, args);
  va_end(args);
  return count;
}

wint_t fputwc(wchar_t c, FILE* stream) {
  static const auto real = next<decltype(&fputwc)>("fputwc");
  return put_wide(c, stream, real);
}

wint_t putwc(wchar_t c, FILE* stream) {
  static const auto real = next<decltype(&putwc)>("putwc");
  return put_wide(c, stream, real);
}

wint_t fputwc_unlocked(wchar_t c, FILE* stream) {
  static const auto real = next<decltype(&fputwc_unlocked)>("fputwc_unlocked");
  return put_wide(c, stream, real);
}

wint_t putwc_unlocked(wchar_t c, FILE* stream) {
  static const auto real = next<decltype(&putwc_unlocked)>("putwc_unlocked");
  return put_wide(c, stream, real);
}

wint_t putwchar(wchar_t c) { return fputwc(c, stdout); }
wint_t putwchar_unlocked(wchar_t c) { return fputwc_unlocked(c, stdout); }

int fputws(const wchar_t* text, FILE* stream) {
  static const auto real = next<decltype(&fputws)>("fputws");
  return put_wide_string(text, stream, real);
}

int fputws_unlocked(const wchar_t* text, FILE* stream) {
  static const auto real = next<decltype(&fputws_unlocked)>("fputws_unlocked");
  return put_wide_string(text, stream, real);
}

}  // extern "C"

// A test that turns synchronisation off would take the C++ streams out of
// capture (their new buffers write to descriptors, shared by all threads):
// while capture is installed they stay synchronised. Weak, so that a
// statically linked C++ library keeps its own definition; see capture.hpp.
namespace std {
[[gnu::weak]] bool ios_base::sync_with_stdio(bool sync) {
  static const auto real = ::next<bool (*)(bool)>("_ZNSt8ios_base15sync_with_stdioEb");
  if (!sync && test::installed.load(std::memory_order_acquire) != nullptr) return true;
  return real(sync);
}
}  // namespace std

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
