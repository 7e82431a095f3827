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
// Whatever the outcome, the calling thread's OpenSSL error queue is left as
// the caller left it: errors queued before stay, and what OpenSSL queues
// during the call is gone when it returns or raises.
//
// Nothing derived from a key is kept between calls. What is kept holds no
// key: the SHA-256 and ChaCha20-Poly1305 algorithms, fetched once per process
// and shared by every thread, and each thread's hash context, started afresh
// before a call returns and freed when the thread ends. Every function is
// safe to call from any number of threads and at any point of a thread's or
// the process's life: from static and thread_local destructors and atexit
// handlers, and after OpenSSL's own clean-up at exit as long as the process
// sealed or opened once before it (OpenSSL fetches no algorithm after its
// clean-up: a first call then raises runtime::Panic).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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
[[nodiscard]] std::vector<std::uint8_t> seal_at_rest(const std::array<std::uint8_t, 32>& master_key,
                                                     std::span<const std::uint8_t> aad,
                                                     std::span<const std::uint8_t> plaintext);

// seal_at_rest for a writer that serialises straight into the blob, so that
// a large record needs no plaintext buffer of its own: `blob` holds 16 bytes
// of room for the salt, the plaintext, then 16 bytes of room for the tag. The
// salt and tag are written around the plaintext, which is encrypted where it
// stands; the result is what seal_at_rest gives for that plaintext. Raises
// runtime::Panic for a buffer shorter than 32 bytes.
[[nodiscard]] std::vector<std::uint8_t> seal_at_rest_in_place(
    const std::array<std::uint8_t, 32>& master_key, std::span<const std::uint8_t> aad,
    std::vector<std::uint8_t> blob);

// The plaintext of a blob sealed under `master_key` and `aad`; absent for
// anything else (too short, another key or label, any changed byte).
// Raises runtime::Panic when OpenSSL fails for another reason.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> open_at_rest(
    const std::array<std::uint8_t, 32>& master_key, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> blob);

}  // namespace tarvine_core::crypto
