// seal_at_rest / open_at_rest beside the bare OpenSSL AEAD of the same size
// (into a preallocated buffer), and the two ways of computing the subkey.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/src/crypto_internal.hpp"
#include "tarvine/crypto.hpp"

namespace {

using tarvine_core::crypto::ascii;
using Bytes = std::vector<std::uint8_t>;

// Only the first three bytes are 0x42; aggregate initialisation leaves the other 29 zero.
constexpr std::array<std::uint8_t, 32> kKey = {0x42, 0x42, 0x42};
// kLabel is the AAD of every seal and open here and the domain of every subkey.
constexpr auto kLabel = ascii("bench/v1");

// Seals with the key itself under AT_REST_NONCE, with no salt and no subkey. It writes the
// ciphertext and then the 16-byte tag into out, which must hold the plaintext's size plus 16
// bytes.
void bare_seal(const std::array<std::uint8_t, 32>& key, const Bytes& plaintext, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(),
                     tarvine_core::crypto::AT_REST_NONCE.data());
  // The AAD goes in first with a null output. The final call is handed the tag's position, as the
  // library's own sealing does, and the tag is then read into that place.
  EVP_EncryptUpdate(ctx, nullptr, &n, kLabel.data(), static_cast<int>(kLabel.size()));
  EVP_EncryptUpdate(ctx, out, &n, plaintext.data(), static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx, out + plaintext.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + plaintext.size());
  EVP_CIPHER_CTX_free(ctx);
}

bool bare_open(const std::array<std::uint8_t, 32>& key, const Bytes& wire, std::uint8_t* out) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The last 16 bytes of wire are the tag. It is set before decryption so that EVP_DecryptFinal_ex
  // can check it; that call returns 1 only on a match.
  const int length = static_cast<int>(wire.size() - 16);
  std::array<std::uint8_t, 16> tag;
  std::copy(wire.end() - 16, wire.end(), tag.begin());
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(),
                     tarvine_core::crypto::AT_REST_NONCE.data());
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
  EVP_DecryptUpdate(ctx, nullptr, &n, kLabel.data(), static_cast<int>(kLabel.size()));
  EVP_DecryptUpdate(ctx, out, &n, wire.data(), length);
  bool ok = EVP_DecryptFinal_ex(ctx, out + length, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// OpenSSL's HKDF KDF, the alternative to the HMAC steps the library composes.
std::array<std::uint8_t, 32> hkdf_kdf(std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> domain) {
  // info is AT_REST_INFO_PREFIX followed by the domain, the same info the library's expand step
  // hashes before its 0x01 counter byte, so both paths can give one key.
  Bytes info(tarvine_core::crypto::AT_REST_INFO_PREFIX.begin(),
             tarvine_core::crypto::AT_REST_INFO_PREFIX.end());
  info.insert(info.end(), domain.begin(), domain.end());
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the fetched KDF, so the fetch handle can be released at
  // once.
  EVP_KDF_free(kdf);
  // A writable array, since the parameter constructor takes a non-const char pointer.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(kKey.data()),
                                        kKey.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_END};
  std::array<std::uint8_t, 32> out{};
  if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) std::abort();
  EVP_KDF_CTX_free(ctx);
  return out;
}

void BM_seal_at_rest(benchmark::State& state) {
  Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
  // Times the library call in full: drawing the salt, deriving the subkey, allocating and sealing.
  for (auto _ : state)
    benchmark::DoNotOptimize(tarvine_core::crypto::seal_at_rest(kKey, kLabel, plaintext));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_bare_seal(benchmark::State& state) {
  Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
  // The output buffer is allocated once and reused; ClobberMemory keeps the writes into it from
  // being dropped.
  Bytes out(plaintext.size() + 16);
  for (auto _ : state) {
    bare_seal(kKey, plaintext, out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_getrandom16_and_bare_seal(benchmark::State& state) {
  Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
  Bytes out(plaintext.size() + 16);
  // Adds a 16-byte getrandom draw to each bare seal. With no bytes counter set, only its time is
  // reported.
  std::array<std::uint8_t, 16> salt{};
  for (auto _ : state) {
    if (getrandom(salt.data(), salt.size(), 0) != 16) std::abort();
    bare_seal(kKey, plaintext, out.data());
    benchmark::ClobberMemory();
  }
}

void BM_open_at_rest(benchmark::State& state) {
  Bytes blob = tarvine_core::crypto::seal_at_rest(
      kKey, kLabel, Bytes(static_cast<std::size_t>(state.range(0)), 0x5a));
  for (auto _ : state)
    benchmark::DoNotOptimize(tarvine_core::crypto::open_at_rest(kKey, kLabel, blob));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_bare_open(benchmark::State& state) {
  Bytes wire(static_cast<std::size_t>(state.range(0)) + 16);
  Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
  bare_seal(kKey, plaintext, wire.data());
  // One byte more than the plaintext, so Arg(0) still has a one-byte buffer; a failed tag check
  // aborts.
  Bytes out(plaintext.size() + 1);
  for (auto _ : state) {
    if (!bare_open(kKey, wire, out.data())) std::abort();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_subkey_two_hmac_steps(benchmark::State& state) {
  // The salt is 7 followed by fifteen zero bytes.
  std::array<std::uint8_t, 16> salt{7};
  for (auto _ : state)
    benchmark::DoNotOptimize(*tarvine_core::crypto::at_rest_subkey(kKey, salt, kLabel));
}

void BM_subkey_openssl_hkdf_kdf(benchmark::State& state) {
  std::array<std::uint8_t, 16> salt{7};
  // Both derivations must agree before timing starts, so the two figures compare two ways of
  // getting one key.
  if (hkdf_kdf(salt, kLabel) != *tarvine_core::crypto::at_rest_subkey(kKey, salt, kLabel))
    std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(hkdf_kdf(salt, kLabel));
}

// What a library context of its own would add to a thread's first call (the
// alternative to sharing handles fetched once): its creation, the default
// provider's loading and the two fetches.
void BM_library_context_for_one_thread(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration builds and tears down a whole context, freeing the fetched handles before the
    // context they came from.
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    EVP_MD* md = EVP_MD_fetch(lib, "SHA2-256", nullptr);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(lib, "ChaCha20-Poly1305", nullptr);
    if (md == nullptr || cipher == nullptr) std::abort();
    EVP_CIPHER_free(cipher);
    EVP_MD_free(md);
    OSSL_LIB_CTX_free(lib);
  }
}

// Sizes of 0, 64, 1,024, 65,536 and 1,048,576 bytes.
#define SIZES ->Arg(0)->Arg(64)->Arg(1024)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_seal_at_rest) SIZES;
BENCHMARK(BM_bare_seal) SIZES;
BENCHMARK(BM_getrandom16_and_bare_seal)->Arg(64);
BENCHMARK(BM_open_at_rest) SIZES;
BENCHMARK(BM_bare_open) SIZES;
// Per call on each thread: real time multiplied by the thread count.
BENCHMARK(BM_seal_at_rest)->Arg(64)->ThreadRange(1, 8)->UseRealTime();
// ThreadRange(1, 8) runs 1, 2, 4 and 8 threads; each thread seals its own 64-byte blob and then
// opens it in the loop.
BENCHMARK(BM_open_at_rest)->Arg(64)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_subkey_two_hmac_steps);
BENCHMARK(BM_subkey_openssl_hkdf_kdf);
BENCHMARK(BM_library_context_for_one_thread);

}  // namespace
