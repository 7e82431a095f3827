// OpenSSL decrypts before it checks the tag. This test watches every block
// the process frees while an open fails, and looks for the plaintext in it:
// the unverified plaintext must be wiped before its buffer is freed.
#include <gtest/gtest.h>

#include "core/src/crypto_internal.hpp"
#include "core/tests/unit/heap_watch.hpp"
#include "tarvine/crypto.hpp"

namespace {

using tarvine_core::crypto::ascii;
using Bytes = std::vector<std::uint8_t>;
constexpr std::array<std::uint8_t, 32> kKey = {7};
constexpr auto kLabel = ascii("label/v1");
constexpr auto kOtherLabel = ascii("label/v2");

constexpr std::uint8_t kMarker = 0xc3;
// A run this long of kMarker is the plaintext.
constexpr auto kRun = [] {
  std::array<std::uint8_t, 512> run{};
  run.fill(kMarker);
  return run;
}();

// Counts freed blocks that still hold the plaintext while `body` runs.
template <typename Body>
int plaintext_blocks_freed_during(Body body) {
  heap_watch::Watch watch(kRun);
  body();
  return watch.blocks_freed_holding_bytes();
}

TEST(OpenWipe, TheWatchSeesAPlaintextThatIsFreedUnwiped) {
  if (heap_watch::under_valgrind()) GTEST_SKIP() << heap_watch::kValgrindSkip;
  EXPECT_EQ(plaintext_blocks_freed_during([] { Bytes copy(4096, kMarker); }), 1);
}

TEST(OpenWipe, FailedOpenFreesNoUnverifiedPlaintext) {
  if (heap_watch::under_valgrind()) GTEST_SKIP() << heap_watch::kValgrindSkip;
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
