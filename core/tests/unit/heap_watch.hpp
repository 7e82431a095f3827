// A watch over the heap for the wiping tests. Linked into a test executable
// (heap_watch.cpp), it replaces the global operator new and delete with plain
// malloc and free; every block freed on a thread while a Watch is armed there
// is first searched for the watched bytes. That is the one way to see from
// outside whether a heap buffer inside the library was cleared before release.
//
//   if (heap_watch::under_valgrind()) GTEST_SKIP() << heap_watch::kValgrindSkip;
//   heap_watch::Watch watch(plaintext);
//   run_the_library();
//   EXPECT_EQ(watch.blocks_freed_holding_bytes(), 0);
#pragma once

#include <cstdint>
#include <span>

namespace heap_watch {

// valgrind puts its own operator new and delete in place of the watch's, so
// under it the watch sees no block at all.
bool under_valgrind() noexcept;
inline constexpr const char* kValgrindSkip =
    "valgrind replaces operator new and delete, so the heap watch cannot see freed blocks";

class Watch {
 public:
  // Watches for `bytes`, which must outlive the watch. One watch per thread at a time.
  explicit Watch(std::span<const std::uint8_t> bytes) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  // Freed blocks that still held the bytes since the watch began.
  int blocks_freed_holding_bytes() const noexcept;
};

}  // namespace heap_watch
