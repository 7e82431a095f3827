// The crypto module's own layer under seal_at_rest and open_at_rest, and the
// OpenSSL helpers the library's modules share, for the library's sources, its
// tests, benchmarks and fuzz targets; it is not installed. seal and open take
// the nonce from their caller: under one key a repeated nonce gives away both
// plaintexts, which is why only the at-rest layer, with a subkey of its own
// for every blob, is public.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvine/crypto.hpp"
#include "tarvine/zeroizing.hpp"

namespace tarvine_core::crypto {

// The 32-byte subkey of one blob: HKDF-SHA-256 with `salt`, the storage key as
// input keying material and AT_REST_INFO_PREFIX followed by `domain` as info.
[[nodiscard]] Zeroizing<std::array<std::uint8_t, 32>> at_rest_subkey(
    const std::array<std::uint8_t, 32>& master_key, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> domain);

// HMAC-SHA-256 (RFC 2104), the two steps of at_rest_subkey.
[[nodiscard]] Zeroizing<std::array<std::uint8_t, 32>> hmac_sha256(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// ChaCha20-Poly1305 (RFC 8439): ciphertext followed by the 16-byte tag.
[[nodiscard]] std::vector<std::uint8_t> seal(const std::array<std::uint8_t, 32>& key,
                                             const std::array<std::uint8_t, 12>& nonce,
                                             std::span<const std::uint8_t> aad,
                                             std::span<const std::uint8_t> plaintext);

// The plaintext of `ciphertext` (ciphertext followed by its tag), or absent
// when it does not authenticate. No unverified byte is ever returned.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> open(
    const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 12>& nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext);

// True once OpenSSL's own clean-up (OPENSSL_cleanup, which OpenSSL runs at
// exit) has ended it: from then on nothing can be fetched by name, and
// OpenSSL crashes when asked to. What was fetched before keeps working.
bool openssl_cleaned_up() noexcept;

// Keeps the calling thread's OpenSSL error queue as its caller left it. While
// a mark lives, the library's own OpenSSL calls may queue errors; they are
// dropped when it goes, and the errors queued before it stay. Every function
// of the library that calls OpenSSL holds one.
class OpenSslErrorMark {
 public:
  OpenSslErrorMark() noexcept;
  OpenSslErrorMark(const OpenSslErrorMark&) = delete;
  OpenSslErrorMark& operator=(const OpenSslErrorMark&) = delete;
  ~OpenSslErrorMark();

  // OpenSSL's text for why the library's OpenSSL call failed, "unknown" when
  // OpenSSL queued nothing since the mark: the first error queued since, or
  // the newest when the caller had queued errors of its own before.
  std::string reason() const;

 private:
  // The newest error queued before the mark (code 0: none), to tell it from
  // one of the library's.
  unsigned long code_ = 0;
  const char* file_ = nullptr;
  int line_ = 0;
  const char* function_ = nullptr;
  const char* data_ = nullptr;
};

}  // namespace tarvine_core::crypto
