// The opener over arbitrary keys, labels and blobs, and the sealer over
// arbitrary plaintexts. Input: 32 key bytes, one label-length byte, that many
// label bytes, then the blob. Anything but "absent" for a blob nobody sealed,
// or a sealed blob that does not come back exactly, aborts.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarvine/crypto.hpp"

using tarvine_core::crypto::open_at_rest;
using tarvine_core::crypto::seal_at_rest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  if (input.size() < 33) return 0;
  std::array<std::uint8_t, 32> key{};
  std::copy_n(input.begin(), 32, key.begin());
  const std::size_t label_length = std::min<std::size_t>(input[32], input.size() - 33);
  const auto label = input.subspan(33, label_length);
  const auto rest = input.subspan(33 + label_length);

  // A blob sealed by nobody opens only by forging a Poly1305 tag. The corpus
  // holds real blobs, which do open: then the plaintext is 32 bytes shorter.
  if (const auto opened = open_at_rest(key, label, rest)) {
    if (opened->size() + 32 != rest.size()) std::abort();
  }

  const auto blob = seal_at_rest(key, label, rest);
  if (blob.size() != rest.size() + 32) std::abort();
  const auto back = open_at_rest(key, label, blob);
  if (!back || !std::equal(back->begin(), back->end(), rest.begin(), rest.end())) std::abort();
  auto changed = blob;
  changed[changed.size() / 2] ^= 0x01;
  if (open_at_rest(key, label, changed)) std::abort();
  return 0;
}
