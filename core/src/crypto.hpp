// Authenticated sealing of byte strings at rest under a caller's 32-byte
// storage key.
//
//   auto blob = seal_at_rest(storage_key, label, plaintext);   // salt | ct | tag
//   std::optional<std::vector<std::uint8_t>> back = open_at_rest(storage_key, label, blob);
//
// Every blob carries its own random 16-byte salt; with the storage key and the
// record label it gives the blob's own subkey (HKDF-SHA-256, info =
// AT_REST_INFO_PREFIX followed by the label). The plaintext is encrypted under
// that subkey with ChaCha20-Poly1305, the fixed nonce AT_REST_NONCE and the
// label as associated data, so a blob opens only under the key and the label
// that sealed it. A blob is exactly 32 bytes longer than its plaintext and
// holds no version, nonce or label.
//
// Any malformed, foreign or tampered blob opens as absent and nothing says
// why; opening raises a runtime::Panic only when OpenSSL itself fails (an
// exhausted allocator), never reporting a valid blob absent. Sealing raises
// a runtime::Panic only when the kernel's random source fails ("OS CSPRNG:
// ...") or OpenSSL fails, or for a plaintext beyond the AEAD's limit.
// Nothing derived from a key is kept between calls. What is kept holds no
// key: the SHA-256 and ChaCha20-Poly1305 algorithms, fetched once per process
// and shared by every thread, and each thread's hash context, started afresh
// before a call returns. Every function is safe to call from any number of
// threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/src/zeroizing.hpp"

namespace tarvine_core::crypto {

// The bytes of an ASCII literal, without its terminator.
template <std::size_t N>
consteval std::array<std::uint8_t, N - 1> ascii(const char (&text)[N]) {
  std::array<std::uint8_t, N - 1> out{};
  for (std::size_t i = 0; i + 1 < N; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
  return out;
}

// One nonce for every blob: each blob has a subkey of its own.
inline constexpr std::array<std::uint8_t, 12> AT_REST_NONCE = {0xa7, 0xa7, 0xa7, 0xa7, 0xa7, 0xa7,
                                                               0xa7, 0xa7, 0xa7, 0xa7, 0xa7, 0xa7};

// Start of the HKDF info; the record label follows it directly.
inline constexpr std::array<std::uint8_t, 19> AT_REST_INFO_PREFIX = ascii("tarvine/v1/at-rest/");

inline constexpr std::size_t AT_REST_SALT_LEN = 16;
inline constexpr std::size_t AEAD_TAG_LEN = 16;
// The longest plaintext ChaCha20-Poly1305 takes under one nonce (32-bit block counter).
inline constexpr std::uint64_t AEAD_MAX_PLAINTEXT_LEN = 274'877'906'879;

// Seals `plaintext` under `master_key` and the record label `aad`.
// Returns salt (16) | ciphertext (plaintext.size()) | tag (16).
std::vector<std::uint8_t> seal_at_rest(const std::array<std::uint8_t, 32>& master_key,
                                       std::span<const std::uint8_t> aad,
                                       std::span<const std::uint8_t> plaintext);

// seal_at_rest for a writer that serialises straight into the blob, so that
// a large record needs no plaintext buffer of its own: `blob` holds 16 bytes
// of room for the salt, the plaintext, then 16 bytes of room for the tag. The
// salt and tag are written around the plaintext, which is encrypted where it
// stands; the result is what seal_at_rest gives for that plaintext. Raises
// runtime::Panic for a buffer shorter than 32 bytes.
std::vector<std::uint8_t> seal_at_rest_in_place(const std::array<std::uint8_t, 32>& master_key,
                                                std::span<const std::uint8_t> aad,
                                                std::vector<std::uint8_t> blob);

// The plaintext of a blob sealed under `master_key` and `aad`; absent for
// anything else (too short, another key or label, any changed byte).
// Raises runtime::Panic when OpenSSL fails for another reason.
std::optional<std::vector<std::uint8_t>> open_at_rest(
    const std::array<std::uint8_t, 32>& master_key, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> blob);

// The 32-byte subkey of one blob: HKDF-SHA-256 with `salt`, the storage key as
// input keying material and AT_REST_INFO_PREFIX followed by `domain` as info.
Zeroizing<std::array<std::uint8_t, 32>> at_rest_subkey(
    const std::array<std::uint8_t, 32>& master_key, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> domain);

// HMAC-SHA-256 (RFC 2104), the two steps of at_rest_subkey.
Zeroizing<std::array<std::uint8_t, 32>> hmac_sha256(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> message);

// ChaCha20-Poly1305 (RFC 8439): ciphertext followed by the 16-byte tag.
std::vector<std::uint8_t> seal(const std::array<std::uint8_t, 32>& key,
                               const std::array<std::uint8_t, 12>& nonce,
                               std::span<const std::uint8_t> aad,
                               std::span<const std::uint8_t> plaintext);

// The plaintext of `ciphertext` (ciphertext followed by its tag), or absent
// when it does not authenticate. No unverified byte is ever returned.
std::optional<std::vector<std::uint8_t>> open(const std::array<std::uint8_t, 32>& key,
                                              const std::array<std::uint8_t, 12>& nonce,
                                              std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> ciphertext);

}  // namespace tarvine_core::crypto
