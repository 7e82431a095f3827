// contains() lives in sealaudit.cpp beside the test cases that use it. This
// test compiles that file once more with its `main` renamed out of the way,
// so the function under test is the one sealaudit runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runner/test.hpp"
#include "tarvine/crypto.hpp"
#include "tarvine/panic.hpp"

// Only `main` may end without a return; the renamed one is never called.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wreturn-type"
#define main sealaudit_main
#include "core/tests/sealaudit.cpp"
#undef main
#pragma GCC diagnostic pop

namespace {

using Bytes = std::vector<std::uint8_t>;

struct ContainsCase {
  const char* what;
  Bytes haystack;
  Bytes needle;
  bool expected;
};

TEST(Contains, AnswersWhetherTheNeedleOccurs) {
  const ContainsCase cases[] = {
      {"needle longer than haystack", {1, 2}, {1, 2, 3}, false},
      {"needle longer than an empty haystack", {}, {1}, false},
      {"needle is the whole haystack", {4, 5, 6}, {4, 5, 6}, true},
      {"same length, last byte differs", {4, 5, 6}, {4, 5, 7}, false},
      {"same length, first byte differs", {4, 5, 6}, {3, 5, 6}, false},
      {"at the very start", {9, 8, 7, 6}, {9, 8}, true},
      {"ending at the very last byte", {9, 8, 7, 6}, {7, 6}, true},
      {"in the middle", {1, 2, 3, 4, 5}, {2, 3, 4}, true},
      {"haystack ends with only a prefix of it", {1, 2, 3, 4}, {3, 4, 5}, false},
      {"occurs several times", {7, 1, 7, 1, 7}, {7, 1}, true},
      {"overlapping false start", {1, 1, 1, 2}, {1, 1, 2}, true},
      {"single byte absent", {1, 2, 3}, {4}, false},
  };
  for (const ContainsCase& c : cases) {
    EXPECT_EQ(sealaudit::contains(c.haystack, c.needle), c.expected) << c.what;
  }
}

TEST(Contains, SeesA64ByteSecretAtEveryOffsetOfA96ByteBlob) {
  const auto secret = sealaudit::filled<64>(0x5a);
  for (std::size_t offset = 0; offset <= 32; ++offset) {
    Bytes blob(96, 0x00);
    std::copy(secret.begin(), secret.end(), blob.begin() + static_cast<std::ptrdiff_t>(offset));
    EXPECT_TRUE(sealaudit::contains(blob, secret)) << "offset " << offset;
    blob[offset + 63] = 0x00;  // only 63 bytes of it left in the clear
    EXPECT_FALSE(sealaudit::contains(blob, secret)) << "offset " << offset;
  }
}

TEST(Contains, EmptyNeedlePanicsForAnyHaystack) {
  for (const Bytes& haystack : {Bytes{}, Bytes{1, 2, 3}}) {
    try {
      (void)sealaudit::contains(haystack, Bytes{});
      ADD_FAILURE() << "no panic for a haystack of " << haystack.size() << " bytes";
    } catch (const runtime::Panic& panic) {
      EXPECT_EQ(panic.message(), "window size must be non-zero");
    }
  }
}

}  // namespace
