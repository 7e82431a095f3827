#include "core/src/zeroizing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace {

using tarvine_core::Zeroizing;
using Seed = std::array<std::uint8_t, 32>;

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// The holder's storage, kept alive after its destructor so it can be read.
struct Slot {
  alignas(Zeroizing<Seed>) std::uint8_t bytes[sizeof(Zeroizing<Seed>)];
  Zeroizing<Seed>* make() {
    auto* holder = new (bytes) Zeroizing<Seed>();
    (*holder)->fill(0xab);
    return holder;
  }
};

TEST(Zeroizing, WipesOnReleaseAndWhileUnwinding) {
  Slot normal;
  normal.make()->~Zeroizing();
  EXPECT_TRUE(all_zero(normal.bytes, sizeof normal.bytes));

  Slot unwound;
  try {
    struct Owner {
      Zeroizing<Seed>* holder;
      ~Owner() { holder->~Zeroizing(); }
    } owner{unwound.make()};
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(all_zero(unwound.bytes, sizeof unwound.bytes));
}

TEST(Zeroizing, MovingLeavesNoCopyBehind) {
  Seed source;
  source.fill(0x11);
  Zeroizing<Seed> first{std::move(source)};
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
    secret.resize(8);  // bytes 8..63 still hold the secret
    Zeroizing<Buffer> holder{std::move(secret)};
  }
  EXPECT_EQ(wiped_releases, 1);
  EXPECT_EQ(dirty_releases, 0);

  { Buffer plain(64, 0x5a); }
  EXPECT_EQ(dirty_releases, 1);  // the allocator does see unwiped releases
}

}  // namespace
