// A watch over the heap for the wiping tests. Linked into a test executable
// (heap_watch.cpp), it replaces the global operator new and delete with plain
// malloc and free; every block freed on a thread while a Watch is armed there
// is first searched for the watched bytes. That is the one way to see from
// outside whether a heap buffer inside the library was cleared before release.
//
//   heap_watch::Watch watch(plaintext);
//   run_the_library();
//   EXPECT_EQ(watch.blocks_freed_holding_bytes(), 0);
#pragma once

#include <cstdint>
#include <span>

namespace heap_watch {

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
