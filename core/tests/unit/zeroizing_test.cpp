/*
 * Checks that Zeroizing leaves no secret bytes behind: after release, while an exception unwinds,
 * after a move, and across a vector's whole capacity. Heap holders and vector buffers are
 * inspected at the moment their memory is handed back, and global counters tally wiped against
 * non-zero releases. Each test resets its counters first, so the tests rely on running one at a
 * time.
 */
#include "tarvine/zeroizing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

using tarvine_core::Zeroizing;
using Seed = std::array<std::uint8_t, 32>;

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// A holder on the heap whose storage is inspected after its destructor ran,
// just before the memory goes back.
int zero_frees = 0;
int nonzero_frees = 0;
struct Watched {
  Zeroizing<Seed> seed;
  // This class-specific delete runs after the destructor, including Zeroizing's, and before the
  // memory is freed, so it sees exactly what was left in the object's bytes.
  static void operator delete(void* p, std::size_t size) {
    ++(all_zero(static_cast<std::uint8_t*>(p), size) ? zero_frees : nonzero_frees);
    ::operator delete(p);
  }
};

TEST(Zeroizing, WipesOnReleaseAndWhileUnwinding) {
  zero_frees = nonzero_frees = 0;
  auto filled = [] {
    auto watched = std::make_unique<Watched>();
    watched->seed->fill(0xab);
    return watched;
  };
  // The first holder is freed by an explicit reset and the second by unwinding from the throw, so
  // two zero frees are expected.
  filled().reset();
  try {
    auto owner = filled();
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(zero_frees, 2);
  EXPECT_EQ(nonzero_frees, 0);
}

TEST(Zeroizing, MovingLeavesNoCopyBehind) {
  Seed source;
  source.fill(0x11);
  Zeroizing<Seed> first{std::move(source)};
  // Moving a plain std::array into Zeroizing must also wipe the moved-from source.
  EXPECT_TRUE(all_zero(source.data(), source.size()));

  Zeroizing<Seed> second{std::move(first)};
  EXPECT_TRUE(all_zero(first->data(), first->size()));
  EXPECT_EQ((*second)[0], 0x11);
}

// Checks at release that the whole allocation, capacity included, is zero.
int wiped_releases = 0;
int dirty_releases = 0;
template <typename T>
struct CheckingAllocator {
  using value_type = T;
  CheckingAllocator() = default;
  template <typename U>
  CheckingAllocator(const CheckingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  // The n here is the count given to allocate, so the whole block is checked, including capacity
  // beyond size().
  void deallocate(T* p, std::size_t n) {
    ++(all_zero(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)) ? wiped_releases
                                                                   : dirty_releases);
    std::allocator<T>().deallocate(p, n);
  }
  bool operator==(const CheckingAllocator&) const = default;
};

TEST(Zeroizing, VectorIsWipedToItsCapacity) {
  using Buffer = std::vector<std::uint8_t, CheckingAllocator<std::uint8_t>>;
  wiped_releases = dirty_releases = 0;
  {
    Buffer secret(64, 0x5a);
    // Size drops to 8, but capacity stays 64, so wiping only up to size() would leave 56 bytes of
    // 0x5a and be counted dirty.
    secret.resize(8);  // bytes 8..63 still hold the secret
    Zeroizing<Buffer> holder{std::move(secret)};
  }
  EXPECT_EQ(wiped_releases, 1);
  EXPECT_EQ(dirty_releases, 0);

  { Buffer plain(64, 0x5a); }
  // A plain Buffer filled with 0x5a is released dirty, which shows the check can fail.
  EXPECT_EQ(dirty_releases, 1);  // the allocator does see unwiped releases
}

}  // namespace
