#include "tarvine/identity.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/src/crypto_internal.hpp"
#include "core/src/os_random.hpp"
#include "tarvine/panic.hpp"

namespace tarvine_core::identity {
namespace {

struct PkeyFree {
  // Freeing the key wipes OpenSSL's copy of the seed.
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

// OpenSSL takes every 32-byte seed; only an exhausted allocator or a broken
// library stops it, and neither is a property of the caller's input.
[[noreturn]] void key_refused(
    const crypto::OpenSslErrorMark& errors,
    runtime::SourceLocation location = runtime::SourceLocation::current()) {
  runtime::panic("Ed25519 key from a 32-byte seed does not fail: " + errors.reason(),
                 location);
}

}  // namespace

Identity::SigningKey Identity::SigningKey::from_bytes(std::span<const std::uint8_t, 32> seed) {
  const crypto::OpenSslErrorMark errors;
  SigningKey key;
  std::copy(seed.begin(), seed.end(), key.seed_->begin());

  // Making the key fetches Ed25519 (and SHA-512) by name, which after
  // OpenSSL's clean-up at exit would crash inside OpenSSL.
  if (crypto::openssl_cleaned_up()) {
    runtime::panic("Ed25519 key from a 32-byte seed does not fail: OpenSSL has been cleaned up");
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, key.seed_->data(), key.seed_->size()));
  std::size_t length = key.public_key_.size();
  const bool derived =
      pkey && EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key_.data(), &length) == 1 &&
      length == key.public_key_.size();
  pkey.reset();  // OpenSSL's copy of the seed goes as soon as the public key is out
  if (!derived) key_refused(errors);
  return key;
}

Identity Identity::generate() {
  Zeroizing<std::array<std::uint8_t, 32>> seed;
  fill_os_random(*seed);
  return Identity(SigningKey::from_bytes(*seed));
}

const Identity::SigningKey& Identity::key() const {
  if (!holds_key) runtime::panic("use of a moved-from Identity: it holds no key");
  return signing;
}

std::array<std::uint8_t, 32> Identity::public_key() const { return key().verifying_key(); }

std::vector<std::uint8_t> Identity::to_encrypted(
    const std::array<std::uint8_t, 32>& storage_key) const {
  Zeroizing<std::array<std::uint8_t, 32>> secret;
  *secret = key().seed();
  return crypto::seal_at_rest(storage_key, IDENTITY_AT_REST_LABEL, *secret);
}

std::optional<Identity> Identity::from_encrypted(const std::array<std::uint8_t, 32>& storage_key,
                                                 std::span<const std::uint8_t> blob) {
  std::optional<std::vector<std::uint8_t>> opened =
      crypto::open_at_rest(storage_key, IDENTITY_AT_REST_LABEL, blob);
  if (!opened) return std::nullopt;
  Zeroizing<std::vector<std::uint8_t>> pt{std::move(*opened)};
  if (pt->size() != 32) return std::nullopt;
  return Identity(SigningKey::from_bytes(std::span<const std::uint8_t, 32>(pt->data(), 32)));
}

}  // namespace tarvine_core::identity
