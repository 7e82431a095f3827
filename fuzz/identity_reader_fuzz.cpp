// Identity::from_encrypted over arbitrary blobs under a fixed key, and over
// arbitrary plaintexts sealed for real under the identity label. Only a
// 32-byte plaintext may restore, and a restored identity must seal and
// restore again to the same public key; anything else aborts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "tarvine/crypto.hpp"
#include "tarvine/identity.hpp"

using tarvine_core::identity::Identity;
using tarvine_core::identity::IDENTITY_AT_REST_LABEL;

namespace {
constexpr std::array<std::uint8_t, 32> kStorageKey = {
    0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71,
    0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71, 0x71};

void check_restores_again(const Identity& identity) {
  const std::optional<Identity> again =
      Identity::from_encrypted(kStorageKey, identity.to_encrypted(kStorageKey));
  if (!again || again->public_key() != identity.public_key()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  // As a stored blob (the corpus holds real ones, which restore).
  if (const std::optional<Identity> restored = Identity::from_encrypted(kStorageKey, input)) {
    if (input.size() != 64) std::abort();
    check_restores_again(*restored);
  }

  // As the plaintext inside a genuine blob.
  const auto blob = tarvine_core::crypto::seal_at_rest(kStorageKey, IDENTITY_AT_REST_LABEL, input);
  const std::optional<Identity> restored = Identity::from_encrypted(kStorageKey, blob);
  if (restored.has_value() != (input.size() == 32)) std::abort();
  if (restored) check_restores_again(*restored);
  return 0;
}
