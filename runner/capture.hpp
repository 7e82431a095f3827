// Per-thread capture of a test's output. Once capture is installed, whatever
// a thread that has a sink writes to the standard streams goes to that sink;
// other threads write through to the real streams. Captured are std::cout,
// std::cerr, std::clog and their wide forms, and the C streams stdout and
// stderr through the narrow and the wide stdio functions (printf, puts,
// fwrite, wprintf, putwchar, fputws, ...). A thread started by a thread that
// has a sink takes the same sink, so output of a test's helper threads lands
// in that test's capture.
//
// No stream setting a test makes can mix tests' bytes: the buffering of
// stdout and stderr stays off (setvbuf and its kin leave them alone), and
// std::ios::sync_with_stdio(false) leaves the C++ streams synchronised. Where
// the C++ library is linked statically that call cannot be caught: the C++
// streams then write to the real descriptors, uncaptured but not lost.
// Writes straight to descriptors 1 and 2 are never captured.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// What a test printed, as taken from its sink: the pages it was written
// into, handed on without a copy.
class Captured {
 public:
  Captured() = default;
  explicit Captured(std::string_view text);  // a copy, in pages of its own
  Captured(Captured&& other) noexcept;
  Captured& operator=(Captured&& other) noexcept;
  ~Captured();

  bool empty() const;
  // The bytes in order, a piece per page run.
  std::vector<std::string_view> pieces() const;
  std::string str() const;

  struct Chunk;  // the storage, private to capture.cpp

 private:
  friend class Sink;
  explicit Captured(Chunk* head) : head_(head) {}
  Chunk* head_ = nullptr;
};

// What one test printed. The threads that the test starts share it and may
// outlive the test: once taken, their writes are dropped. The bytes live in
// pages of their own (huge pages once there are megabytes of them), never
// moved or copied while the test runs.
class Sink {
 public:
  Sink() = default;
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // False when no memory was left for it: the writer sees a failed write.
  bool append(std::string_view text);
  // Everything appended so far; later appends are dropped.
  Captured take();
  // For a signal handler: writes what was appended so far to `fd`, with
  // neither lock nor allocation. Must not run while another thread takes.
  void write_unlocked(int fd) const noexcept;
  // For a signal handler, as write_unlocked: whether anything was appended.
  bool empty_unlocked() const noexcept;

 private:
  using Chunk = Captured::Chunk;
  std::mutex mutex_;
  std::atomic<Chunk*> head_{nullptr};
  Chunk* tail_ = nullptr;
  bool taken_ = false;
};

// The calling thread's sink (nullptr: not capturing).
void set_thread_capture(std::shared_ptr<Sink> sink);
Sink* thread_capture();

// Routes the standard streams through the per-thread dispatch, for the rest
// of the process: a thread that a finished test left running still writes
// into that test's (taken) sink, never into the report. Once per process;
// later calls do nothing.
void install_capture();

// Hands what the calling thread left in the buffers of stdout and stderr to
// the system, unless another thread holds a stream's lock: then that stream
// is left as it is. Without capture, a test's output is thus written before
// its result.
void flush_standard_streams_unless_held();

}  // namespace test
