#include <gtest/gtest.h>
#include "core/src/crypto.hpp"
TEST(Crypto, RoundTrip) {
  std::array<std::uint8_t, 32> key{};
  std::vector<std::uint8_t> pt = {1, 2, 3};
  auto blob = tarvine_core::crypto::seal_at_rest(key, {}, pt);
  auto back = tarvine_core::crypto::open_at_rest(key, {}, blob);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pt);
}
