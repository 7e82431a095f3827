// The contact book's writer and reader beside bare sealing and opening of a
// blob of the same size, at 1, 1,000 and 100,000 contacts, each with a root.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tarvine/contacts.hpp"
#include "tarvine/crypto.hpp"

namespace {

using tarvine_core::contacts::Contacts;
using tarvine_core::contacts::CONTACTS_AT_REST_LABEL;
using Key = std::array<std::uint8_t, 32>;

// One fixed storage key, filled with 0x5a, built once for every benchmark.
const Key storage_key = [] {
  Key k;
  k.fill(0x5a);
  return k;
}();

// Fills the key with kind, then writes i's bytes, least significant first, over its first sizeof i
// bytes. With a 64-bit size_t, i = 258 and kind 0x01 give 02 01 00 00 00 00 00 00 followed by
// 0x01s. Each contact's key therefore differs, and its public key (kind 0x01) differs from its
// root (kind 0x02).
Key key_of(std::size_t i, std::uint8_t kind) {
  Key k;
  k.fill(kind);
  for (std::size_t b = 0; b < sizeof i; ++b) k[b] = static_cast<std::uint8_t>(i >> (8 * b));
  return k;
}

// Names like "contact-000042": 14 bytes each.
Contacts book_of(std::size_t count) {
  Contacts book;
  char name[32];
  // Six digits cover the largest count used here: 100,000 contacts are named up to contact-099999,
  // so every name has the same length.
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "contact-%06zu", i);
    (void)book.verify_or_pin(name, key_of(i, 0x01));
    (void)book.establish_root(name, key_of(i, 0x02));
  }
  return book;
}

void set_bytes(benchmark::State& state, std::size_t plaintext_len) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(plaintext_len));
  state.counters["plaintext_bytes"] = static_cast<double>(plaintext_len);
}

void to_encrypted(benchmark::State& state) {
  // The book is built before the timed loop, so only writing and sealing it is measured.
  const Contacts book = book_of(static_cast<std::size_t>(state.range(0)));
  std::size_t len = 0;
  for (auto _ : state) {
    auto blob = book.to_encrypted(storage_key);
    // len, the blob's size less 32 bytes, is what set_bytes reports as the plaintext.
    len = blob.size() - 32;
    benchmark::DoNotOptimize(blob.data());
  }
  set_bytes(state, len);
}

void seal_at_rest(benchmark::State& state) {
  const std::size_t len =
      book_of(static_cast<std::size_t>(state.range(0))).to_encrypted(storage_key).size() - 32;
  // A plaintext of the book's length, filled with 0x33, so the bare seal handles as many bytes
  // without the book's encoding.
  const std::vector<std::uint8_t> plaintext(len, 0x33);
  for (auto _ : state) {
    auto blob = tarvine_core::crypto::seal_at_rest(storage_key, CONTACTS_AT_REST_LABEL, plaintext);
    benchmark::DoNotOptimize(blob.data());
  }
  set_bytes(state, len);
}

void from_encrypted(benchmark::State& state) {
  const auto blob = book_of(static_cast<std::size_t>(state.range(0))).to_encrypted(storage_key);
  for (auto _ : state) {
    auto book = Contacts::from_encrypted(storage_key, blob);
    // A blob that does not read back marks the benchmark as failed rather than timing a failure.
    if (!book) state.SkipWithError("book does not read back");
    benchmark::DoNotOptimize(book);
    // Releasing the book is the caller's cost, not the reader's.
    state.PauseTiming();
    book.reset();
    state.ResumeTiming();
  }
  set_bytes(state, blob.size() - 32);
}

void open_at_rest(benchmark::State& state) {
  const std::size_t len =
      book_of(static_cast<std::size_t>(state.range(0))).to_encrypted(storage_key).size() - 32;
  const auto blob = tarvine_core::crypto::seal_at_rest(storage_key, CONTACTS_AT_REST_LABEL,
                                                       std::vector<std::uint8_t>(len, 0x33));
  for (auto _ : state) {
    auto plaintext = tarvine_core::crypto::open_at_rest(storage_key, CONTACTS_AT_REST_LABEL, blob);
    if (!plaintext) state.SkipWithError("blob does not open");
    benchmark::DoNotOptimize(plaintext);
  }
  set_bytes(state, len);
}

// The machine may be shared: the minimum over repetitions is the steadiest figure.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

// Each benchmark runs at 1, 1,000 and 100,000 contacts and reports in microseconds. It adds the
// min statistic when the run has repetitions.
#define CONTACTS_BENCHMARK(fn)        \
  BENCHMARK(fn)                       \
      ->Arg(1)                        \
      ->Arg(1'000)                    \
      ->Arg(100'000)                  \
      ->Unit(benchmark::kMicrosecond) \
      ->ComputeStatistics("min", min_of)

CONTACTS_BENCHMARK(to_encrypted);
CONTACTS_BENCHMARK(seal_at_rest);
CONTACTS_BENCHMARK(from_encrypted);
CONTACTS_BENCHMARK(open_at_rest);
