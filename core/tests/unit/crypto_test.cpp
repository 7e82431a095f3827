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
#include "core/tests/unit/fake_getrandom.hpp"
#include "runtime/panic.hpp"
#include <cerrno>
TEST(Crypto, RandomFailure) {
  fake_getrandom::Scope scope;
  fake_getrandom::fail_with(EIO);
  std::array<std::uint8_t, 32> key{};
  try { tarvine_core::crypto::seal_at_rest(key, {}, {}); FAIL(); } catch (const runtime::Panic& p) {
    EXPECT_EQ(p.message(), "OS CSPRNG: Error { os_error: 5, description: \"Input/output error\" }");
    EXPECT_STREQ(p.location().file_name(), "core/src/crypto.cpp");
  }
}
