// The user's long-term Ed25519 signing identity and its sealed form.
//
//   Identity me = Identity::generate();                     // seed from the kernel
//   std::array<std::uint8_t, 32> pk = me.public_key();      // RFC 8032 encoding
//   std::vector<std::uint8_t> blob = me.to_encrypted(storage_key);   // 64 bytes
//   std::optional<Identity> back = Identity::from_encrypted(storage_key, blob);
//
// The sealed form is the 32-byte seed and nothing else, sealed with
// crypto::seal_at_rest under IDENTITY_AT_REST_LABEL: salt (16), ciphertext
// (32), tag (16). It holds neither the seed nor the public key in the clear;
// the public key is derived again from the seed on restore. A blob that does
// not open under this key and label, or that holds anything but 32 bytes, is
// absent; restoring raises runtime::Panic only when OpenSSL itself fails (an
// exhausted allocator), as crypto::open_at_rest does, never reporting a valid
// blob absent.
//
// An identity is move-only and never changes; releasing it overwrites its
// seed, also while an exception unwinds. Using a moved-from identity raises
// runtime::Panic. generate() raises the panic
// "OS CSPRNG: ..." when the kernel's random source fails, and to_encrypted()
// raises it when the salt cannot be drawn; both, like restoring, raise
// runtime::Panic when OpenSSL fails, and so do generate() and restoring once
// OpenSSL's own clean-up at exit has run (OpenSSL can make no Ed25519 key
// after it). The calling thread's OpenSSL error queue is left as the caller
// left it, and every call is safe at any point of a thread's or the process's
// life, as crypto.hpp has it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tarvine/crypto.hpp"
#include "tarvine/zeroizing.hpp"

namespace tarvine_core::identity {

// The record label of every sealed identity (HKDF domain and AEAD associated data).
inline constexpr std::array<std::uint8_t, 27> IDENTITY_AT_REST_LABEL =
    crypto::ascii("tarvine/identity-at-rest/v1");

class Identity {
 public:
  // A new identity from 32 fresh bytes of the kernel's random source.
  [[nodiscard]] static Identity generate();

  // The public key in the 32-byte encoding of RFC 8032; the same on every call.
  [[nodiscard]] std::array<std::uint8_t, 32> public_key() const;

  // The sealed identity, 64 bytes; every call draws a new salt.
  [[nodiscard]] std::vector<std::uint8_t> to_encrypted(
      const std::array<std::uint8_t, 32>& storage_key) const;

  // The identity sealed in `blob` under `storage_key`, or absent.
  [[nodiscard]] static std::optional<Identity> from_encrypted(
      const std::array<std::uint8_t, 32>& storage_key, std::span<const std::uint8_t> blob);

  // Moving takes the key and wipes the source's seed. A moved-from identity
  // holds no key: public_key() and to_encrypted() on it raise runtime::Panic
  // rather than answer with a key it no longer has (sealing would store 32
  // zero bytes, a private key anyone can derive).
  Identity(Identity&& other) noexcept
      : signing(std::move(other.signing)), holds_key(std::exchange(other.holds_key, false)) {}
  Identity& operator=(Identity&& other) noexcept {
    if (this != &other) {
      signing = std::move(other.signing);
      holds_key = std::exchange(other.holds_key, false);
    }
    return *this;
  }
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity() = default;

 private:
  // An Ed25519 key pair: the seed in a wiping holder, the public key derived
  // from it once, when the key is made.
  class SigningKey {
   public:
    static SigningKey from_bytes(std::span<const std::uint8_t, 32> seed);
    const std::array<std::uint8_t, 32>& seed() const noexcept { return *seed_; }
    const std::array<std::uint8_t, 32>& verifying_key() const noexcept { return public_key_; }

   private:
    SigningKey() = default;

    Zeroizing<std::array<std::uint8_t, 32>> seed_;
    std::array<std::uint8_t, 32> public_key_{};
  };

  explicit Identity(SigningKey key) noexcept : signing(std::move(key)) {}

  // The signing key, checked not to be a moved-from one.
  const SigningKey& key() const;

  SigningKey signing;
  bool holds_key = true;
};

}  // namespace tarvine_core::identity
