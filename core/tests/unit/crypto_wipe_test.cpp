// OpenSSL decrypts before it checks the tag. This test watches every block
// the process frees while an open fails, and looks for the plaintext in it:
// the unverified plaintext must be wiped before its buffer is freed.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "core/src/crypto.hpp"

namespace {

std::atomic<bool> watching{false};
std::atomic<int> blocks_with_plaintext{0};
constexpr std::uint8_t kMarker = 0xc3;
constexpr std::size_t kRun = 512;  // a run this long of kMarker is the plaintext

void inspect(void* p) {
  if (p == nullptr || !watching.load()) return;
  const auto* bytes = static_cast<const std::uint8_t*>(p);
  const std::size_t size = malloc_usable_size(p);
  std::size_t streak = 0;
  for (std::size_t i = 0; i < size; ++i) {
    streak = bytes[i] == kMarker ? streak + 1 : 0;
    if (streak == kRun) {
      blocks_with_plaintext.fetch_add(1);
      return;
    }
  }
}

}  // namespace

// Replaced in pairs so that allocation and release both go through malloc.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}

namespace {

using tarvine_core::crypto::ascii;
using Bytes = std::vector<std::uint8_t>;
constexpr std::array<std::uint8_t, 32> kKey = {7};
constexpr auto kLabel = ascii("label/v1");
constexpr auto kOtherLabel = ascii("label/v2");

// Counts freed blocks that still hold the plaintext while `body` runs.
template <typename Body>
int plaintext_blocks_freed_during(Body body) {
  blocks_with_plaintext = 0;
  watching = true;
  body();
  watching = false;
  return blocks_with_plaintext.load();
}

TEST(OpenWipe, TheWatchSeesAPlaintextThatIsFreedUnwiped) {
  EXPECT_EQ(plaintext_blocks_freed_during([] { Bytes copy(4096, kMarker); }), 1);
}

TEST(OpenWipe, FailedOpenFreesNoUnverifiedPlaintext) {
  const Bytes plaintext(4096, kMarker);
  const Bytes blob = tarvine_core::crypto::seal_at_rest(kKey, kLabel, plaintext);
  // Both failures decrypt under the right key stream, so OpenSSL's buffer
  // holds the real plaintext when the tag check fails: once with a changed
  // tag, once with the right subkey but other associated data.
  Bytes tag_changed = blob;
  tag_changed.back() ^= 0x01;
  const std::array<std::uint8_t, 32> subkey =
      *tarvine_core::crypto::at_rest_subkey(kKey, std::span(blob).first(16), kLabel);
  Bytes wrong_aad_ct(blob.begin() + 16, blob.end());

  EXPECT_EQ(plaintext_blocks_freed_during([&] {
              EXPECT_FALSE(tarvine_core::crypto::open_at_rest(kKey, kLabel, tag_changed));
              EXPECT_FALSE(tarvine_core::crypto::open(subkey, tarvine_core::crypto::AT_REST_NONCE,
                                                      kOtherLabel, wrong_aad_ct));
            }),
            0);
}

}  // namespace
