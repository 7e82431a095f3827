/*
 * Tests the at-rest sealing, HMAC-SHA256 and ChaCha20-Poly1305 primitives and their random source.
 * A sealed blob is a 16-byte salt followed by the AEAD output of the plaintext. That output is
 * made under a subkey from at_rest_subkey(key, salt, label), with the fixed AT_REST_NONCE and the
 * label as associated data. The tests check this layout directly and run published vectors for the
 * HMAC, HKDF and AEAD. They also use the fake getrandom to script the kernel's answers and check
 * which ones panic, retry or fall back. Tests that arm the fake hold a Scope so it is disarmed
 * again even when an assertion fails.
 */
#include "core/src/crypto_internal.hpp"
#include "tarvine/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/unit/fake_getrandom.hpp"
#include "core/tests/unit/test_support.hpp"
#include "core/tests/unit/test_vectors.hpp"
#include "tarvine/panic.hpp"

namespace {

using tarvine_core::crypto::ascii;
using tarvine_core::crypto::AT_REST_NONCE;
using tarvine_core::crypto::at_rest_subkey;
using tarvine_core::crypto::hmac_sha256;
using tarvine_core::crypto::open;
using tarvine_core::crypto::open_at_rest;
using tarvine_core::crypto::seal;
using tarvine_core::crypto::seal_at_rest;
using test_support::panic_of;
using test_vectors::hex;
using test_vectors::hex_array;
using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;

constexpr Key kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr auto kLabel = ascii("tarvine/test-record/v1");

// Bytes run i*7+3 truncated to a byte, so they vary without repeating a single value; for example
// i=40 gives 283, stored as 27.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// First in the file, so that the threads also race to the first fetch of the
// shared algorithms; under ThreadSanitizer this is the check that sharing them
// is sound.
TEST(SealAtRest, ManyThreadsSealAndOpenAtOnce) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t seals t*9 bytes, so thread 0 seals an empty plaintext and thread 7 seals 63
      // bytes.
      const Bytes plaintext = pattern(static_cast<std::size_t>(t) * 9);
      // The latch holds every thread until all eight have arrived, so their first seals really
      // overlap.
      start.arrive_and_wait();
      for (int i = 0; i < 50; ++i) {
        const Bytes blob = seal_at_rest(kKey, kLabel, plaintext);
        // A failed open gives nullopt, which compares unequal to the plaintext, so each failure
        // counts here and is checked once after every thread has joined.
        if (open_at_rest(kKey, kLabel, blob) != plaintext) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(SealAtRest, BlobIsPlaintextPlus32AndOpensBack) {
  // The added 32 bytes are the 16-byte salt plus the 16-byte tag, so n=1000 gives a blob of 1032
  // bytes.
  for (std::size_t n : {0u, 1u, 31u, 32u, 64u, 1000u}) {
    SCOPED_TRACE(n);
    Bytes plaintext = pattern(n);
    Bytes blob = seal_at_rest(kKey, kLabel, plaintext);
    EXPECT_EQ(blob.size(), n + 32);
    std::optional<Bytes> back = open_at_rest(kKey, kLabel, blob);
    ASSERT_TRUE(back.has_value());  // an empty plaintext is present and empty
    EXPECT_EQ(*back, plaintext);
  }
}

TEST(SealAtRest, TwoSealsDifferAndBothOpen) {
  Bytes plaintext = pattern(64);
  Bytes first = seal_at_rest(kKey, kLabel, plaintext);
  Bytes second = seal_at_rest(kKey, kLabel, plaintext);
  // The first 16 bytes are the salt, drawn fresh on each seal, and that alone makes two seals of
  // the same plaintext differ.
  EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));
  EXPECT_NE(first, second);
  EXPECT_EQ(open_at_rest(kKey, kLabel, first), plaintext);
  EXPECT_EQ(open_at_rest(kKey, kLabel, second), plaintext);
}

TEST(SealAtRest, TailIsTheAeadOfThePlaintextUnderTheBlobsSubkey) {
  for (std::size_t n : {0u, 64u, 300u}) {
    Bytes plaintext = pattern(n);
    Bytes blob = seal_at_rest(kKey, kLabel, plaintext);
    // Rebuilds the tail by hand: the subkey comes from the blob's own salt, and the label is the
    // associated data.
    std::span<const std::uint8_t> salt(blob.data(), 16);
    Bytes expected = seal(*at_rest_subkey(kKey, salt, kLabel), AT_REST_NONCE, kLabel, plaintext);
    EXPECT_EQ(Bytes(blob.begin() + 16, blob.end()), expected) << n;
  }
}

TEST(SealAtRest, PlaintextDoesNotAppearInTheBlob) {
  Bytes plaintext(64, 0x5a);
  Bytes blob = seal_at_rest(kKey, kLabel, plaintext);
  // A run of 64 equal bytes would show plainly if any part of the plaintext were copied into the
  // blob unencrypted.
  EXPECT_FALSE(test_support::contains(blob, plaintext));
}

// Under one salt, sealing in place gives exactly the blob seal_at_rest gives.
TEST(SealAtRestInPlace, IsByteForByteSealAtRest) {
  // A constant random byte makes both calls draw the same salt, so their blobs can be compared
  // byte for byte.
  fake_getrandom::Scope scope;
  fake_getrandom::constant(0x3b);
  for (std::size_t n : {0u, 1u, 64u, 1000u}) {
    Bytes plaintext = pattern(n);
    // The plaintext sits at offset 16. The 0xee filler in the salt and tag room must be fully
    // overwritten for the comparison to hold.
    Bytes room(n + 32, 0xee);
    std::copy(plaintext.begin(), plaintext.end(), room.begin() + 16);
    EXPECT_EQ(tarvine_core::crypto::seal_at_rest_in_place(kKey, kLabel, room),
              seal_at_rest(kKey, kLabel, plaintext))
        << n;
  }
  // With the kernel's bytes back, an in-place blob must still open to its plaintext.
  fake_getrandom::reset();
  Bytes room(20 + 32);
  std::copy_n(pattern(20).begin(), 20, room.begin() + 16);
  EXPECT_EQ(
      open_at_rest(kKey, kLabel, tarvine_core::crypto::seal_at_rest_in_place(kKey, kLabel, room)),
      pattern(20));
  // 31 bytes is one short of the 32 needed for salt and tag, so the call panics before sealing
  // anything.
  EXPECT_EQ(panic_of([] {
              (void)tarvine_core::crypto::seal_at_rest_in_place(kKey, kLabel, Bytes(31));
            }).message(),
            "an in-place blob has room for the salt and the tag");
}

TEST(OpenAtRest, BlobsShorterThanSaltAndTagAreAbsent) {
  // An empty plaintext seals to exactly 32 bytes, so each of its shorter prefixes checks the
  // length floor.
  Bytes whole = seal_at_rest(kKey, kLabel, {});
  ASSERT_EQ(whole.size(), 32u);
  for (std::size_t n = 0; n < 32; ++n) {
    EXPECT_FALSE(open_at_rest(kKey, kLabel, std::span(whole).first(n)).has_value()) << n;
  }
}

TEST(OpenAtRest, AnythingButTheSealingKeyLabelAndBytesIsAbsent) {
  Bytes plaintext = pattern(48);
  Bytes blob = seal_at_rest(kKey, kLabel, plaintext);
  ASSERT_TRUE(open_at_rest(kKey, kLabel, blob).has_value());

  Key other_key = kKey;
  // One flipped bit in the last key byte gives a different subkey, so the tag fails.
  other_key[31] ^= 0x01;
  EXPECT_FALSE(open_at_rest(other_key, kLabel, blob).has_value());

  Bytes one_byte_off(kLabel.begin(), kLabel.end());
  one_byte_off.back() ^= 0x01;
  Bytes prefix(kLabel.begin(), kLabel.end() - 1);
  Bytes extended(kLabel.begin(), kLabel.end());
  extended.push_back('x');
  // The labels tried are a changed final byte, a dropped final byte, an extra byte and the empty
  // label; each must refuse to open.
  for (const Bytes& label : {one_byte_off, prefix, extended, Bytes{}}) {
    EXPECT_FALSE(open_at_rest(kKey, label, blob).has_value())
        << std::string(label.begin(), label.end());
  }

  // Flipping the low and the high bit of every byte covers the salt, the ciphertext and the tag.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (int flip : {0x01, 0x80}) {
      Bytes changed = blob;
      changed[i] = static_cast<std::uint8_t>(changed[i] ^ flip);
      EXPECT_FALSE(open_at_rest(kKey, kLabel, changed).has_value()) << "byte " << i;
    }
  }

  // A blob one byte short or one byte long must be refused as well.
  EXPECT_FALSE(open_at_rest(kKey, kLabel, std::span(blob).first(blob.size() - 1)).has_value());
  Bytes appended = blob;
  appended.push_back(0);
  EXPECT_FALSE(open_at_rest(kKey, kLabel, appended).has_value());
}

TEST(OpenAtRest, EmptyLabelOpensOnlyUnderTheEmptyLabel) {
  Bytes plaintext = pattern(10);
  Bytes blob = seal_at_rest(kKey, {}, plaintext);
  EXPECT_EQ(open_at_rest(kKey, {}, blob), plaintext);
  EXPECT_FALSE(open_at_rest(kKey, kLabel, blob).has_value());
  // A label made from ascii("\0") must not open a blob sealed under the empty label.
  EXPECT_FALSE(open_at_rest(kKey, ascii("\0"), blob).has_value());
}

TEST(AtRestSubkey, MatchesAnIndependentHkdf) {
  // Subkeys are checked against a golden file made outside this library.
  nlohmann::json golden = test_vectors::load("at_rest_subkey_golden.json");
  ASSERT_FALSE(golden["tests"].empty());
  for (const auto& t : golden["tests"]) {
    Key master_key = hex_array<32>(t["master_key"].get<std::string>());
    Bytes salt = hex(t["salt"].get<std::string>());
    Bytes domain = hex(t["domain"].get<std::string>());
    EXPECT_EQ(*at_rest_subkey(master_key, salt, domain),
              hex_array<32>(t["subkey"].get<std::string>()))
        << t["domain"];
  }
}

TEST(AtRestSubkey, DependsOnEveryInput) {
  // Only the first three bytes are set; aggregate initialisation zeroes the other thirteen.
  constexpr std::array<std::uint8_t, 16> salt = {9, 9, 9};
  Key base = *at_rest_subkey(kKey, salt, kLabel);
  // The same inputs give the same subkey. Each later line changes one input (a key bit, a salt
  // bit, the label's last byte) and expects a different one.
  EXPECT_EQ(*at_rest_subkey(kKey, salt, kLabel), base);
  Key other_key = kKey;
  other_key[0] ^= 1;
  std::array<std::uint8_t, 16> other_salt = salt;
  other_salt[15] ^= 1;
  EXPECT_NE(*at_rest_subkey(other_key, salt, kLabel), base);
  EXPECT_NE(*at_rest_subkey(kKey, other_salt, kLabel), base);
  EXPECT_NE(*at_rest_subkey(kKey, salt, std::span(kLabel).first(kLabel.size() - 1)), base);
}

// Wycheproof: keys of 16, 32 and 65 bytes (the last longer than the block,
// so hashed first); half the groups cut the tag to 16 bytes.
TEST(HmacSha256, WycheproofVectors) {
  nlohmann::json file = test_vectors::load("wycheproof_hmac_sha256_test.json");
  std::set<std::size_t> key_sizes;
  for (const auto& group : file["testGroups"]) {
    // tagSize is given in bits, so a 128-bit group compares only the first 16 bytes of the 32-byte
    // HMAC.
    const std::size_t tag_size = group["tagSize"].get<std::size_t>() / 8;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      const Bytes key = hex(t["key"].get<std::string>());
      const Bytes tag = hex(t["tag"].get<std::string>());
      ASSERT_EQ(tag.size(), tag_size);
      const Key computed = *hmac_sha256(key, hex(t["msg"].get<std::string>()));
      const bool matches = std::equal(tag.begin(), tag.end(), computed.begin());
      // Invalid cases carry a wrong tag, so a match must occur exactly when the case is marked
      // valid.
      EXPECT_EQ(matches, t["result"] == "valid");
      key_sizes.insert(key.size());
    }
  }
  // Requires exactly these key sizes, so that the short-key, block-size and hashed-key paths are
  // all exercised.
  EXPECT_EQ(key_sizes, (std::set<std::size_t>{16, 32, 65}));
}

// HKDF (RFC 5869) composed on hmac_sha256 for any output length.
Bytes hkdf(const Bytes& salt, const Bytes& ikm, const Bytes& info, std::size_t length) {
  // Extract step: the salt is the HMAC key and the input key material is the message.
  const Key prk = *hmac_sha256(salt, ikm);
  Bytes okm;
  Bytes block;
  // Expand step: T(i) = HMAC(prk, T(i-1) | info | i), starting from an empty T(0) with i counting
  // from 1. For length 42 the loop builds two blocks (64 bytes).
  for (std::uint8_t i = 1; okm.size() < length; ++i) {
    Bytes message = block;
    message.insert(message.end(), info.begin(), info.end());
    message.push_back(i);
    const Key next = *hmac_sha256(prk, message);
    block.assign(next.begin(), next.end());
    okm.insert(okm.end(), block.begin(), block.end());
  }
  // Cuts the last block to the requested length, for example from 64 bytes down to 42.
  okm.resize(length);
  return okm;
}

// Every HKDF vector through the HMAC that makes the subkeys: empty salts, and
// salts longer than the block, which take the hashed-key path.
TEST(HmacSha256, EveryHkdfVector) {
  nlohmann::json wycheproof = test_vectors::load("wycheproof_hkdf_sha256_test.json");
  std::size_t longest_salt = 0;
  for (const auto& group : wycheproof["testGroups"]) {
    for (const auto& t : group["tests"]) {
      // The invalid ones ask for more than 255 blocks, which no subkey does.
      if (t["result"] != "valid") continue;
      SCOPED_TRACE(t["tcId"].get<int>());
      const Bytes salt = hex(t["salt"].get<std::string>());
      EXPECT_EQ(hkdf(salt, hex(t["ikm"].get<std::string>()), hex(t["info"].get<std::string>()),
                     t["size"].get<std::size_t>()),
                hex(t["okm"].get<std::string>()));
      longest_salt = std::max(longest_salt, salt.size());
    }
  }
  // A salt longer than 64 bytes, the SHA-256 block size, proves the hashed-key path was reached.
  EXPECT_GT(longest_salt, 64u);

  nlohmann::json rfc = test_vectors::load("rfc5869_hkdf_sha256.json");
  ASSERT_FALSE(rfc["tests"].empty());
  for (const auto& t : rfc["tests"]) {
    SCOPED_TRACE(t["id"].dump());
    const Bytes salt = hex(t["salt"].get<std::string>());
    const Bytes ikm = hex(t["ikm"].get<std::string>());
    // The extract output is checked on its own, so an error there is not hidden inside the expand
    // step.
    EXPECT_EQ(*hmac_sha256(salt, ikm), hex_array<32>(t["prk"].get<std::string>()));
    EXPECT_EQ(hkdf(salt, ikm, hex(t["info"].get<std::string>()), t["length"].get<std::size_t>()),
              hex(t["okm"].get<std::string>()));
  }
}

// RFC 8439 2.8.2 and A.5.
TEST(Aead, Rfc8439Vectors) {
  nlohmann::json file = test_vectors::load("rfc8439_chacha20_poly1305.json");
  // Exactly two cases are expected, the two RFC sections named above.
  ASSERT_EQ(file["tests"].size(), 2u);
  for (const auto& t : file["tests"]) {
    SCOPED_TRACE(t["id"].get<std::string>());
    Key key = hex_array<32>(t["key"].get<std::string>());
    auto nonce = hex_array<12>(t["nonce"].get<std::string>());
    Bytes aad = hex(t["aad"].get<std::string>());
    Bytes plaintext = hex(t["plaintext"].get<std::string>());
    // seal returns the ciphertext followed directly by the tag, so the expected bytes join the two
    // hex strings.
    Bytes wire = hex(t["ciphertext"].get<std::string>() + t["tag"].get<std::string>());
    EXPECT_EQ(seal(key, nonce, aad, plaintext), wire);
    EXPECT_EQ(open(key, nonce, aad, wire), plaintext);
  }
}

// Every 12-byte-nonce Wycheproof case: valid ones reproduce ct|tag and open
// back; the modified-tag ones release no plaintext.
TEST(Aead, WycheproofVectors) {
  nlohmann::json file = test_vectors::load("wycheproof_chacha20_poly1305_test.json");
  int valid = 0;
  int invalid = 0;
  for (const auto& group : file["testGroups"]) {
    // ivSize is in bits; 96 bits is the 12-byte nonce that seal and open take.
    if (group["ivSize"] != 96) continue;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      Key key = hex_array<32>(t["key"].get<std::string>());
      auto nonce = hex_array<12>(t["iv"].get<std::string>());
      Bytes aad = hex(t["aad"].get<std::string>());
      Bytes msg = hex(t["msg"].get<std::string>());
      Bytes wire = hex(t["ct"].get<std::string>() + t["tag"].get<std::string>());
      if (t["result"] == "valid") {
        ++valid;
        EXPECT_EQ(seal(key, nonce, aad, msg), wire);
        EXPECT_EQ(open(key, nonce, aad, wire), msg);
      } else {
        ++invalid;
        EXPECT_FALSE(open(key, nonce, aad, wire).has_value());
      }
    }
  }
  // Guards against a vector file that silently lost its cases.
  EXPECT_EQ(valid, 256);
  EXPECT_EQ(invalid, 60);
}

TEST(Aead, CiphertextShorterThanTheTagIsAbsent) {
  for (std::size_t n = 0; n < 16; ++n) {
    // Any input shorter than the 16-byte tag must be refused before decryption.
    EXPECT_FALSE(open(kKey, AT_REST_NONCE, {}, Bytes(n, 0)).has_value()) << n;
  }
}

TEST(RandomSource, FailureRaisesOsCsprngAndMakesNoBlob) {
  fake_getrandom::Scope scope;
  struct Case {
    int error_number;
    const char* message;
  };
  for (const Case& c :
       {Case{EIO, "OS CSPRNG: Error { os_error: 5, description: \"Input/output error\" }"},
        Case{EAGAIN,
             "OS CSPRNG: Error { os_error: 11, description: \"Resource "
             "temporarily unavailable\" }"},
        Case{4242, "OS CSPRNG: Error { os_error: 4242 }"}}) {
    fake_getrandom::fail_with(c.error_number);
    std::optional<Bytes> blob;
    // panic_of catches the panic. Because seal_at_rest never returns, the assignment never runs
    // and blob stays empty.
    runtime::Panic panic = panic_of([&] { blob = seal_at_rest(kKey, kLabel, pattern(8)); });
    EXPECT_EQ(panic.message(), c.message);
    EXPECT_STREQ(panic.location().file_name(), "core/src/crypto.cpp");
    EXPECT_FALSE(blob.has_value());
  }
}

TEST(RandomSource, KernelsWithoutGetrandomUseDevUrandom) {
  fake_getrandom::Scope scope;
  // ENOSYS makes the source fall back to /dev/urandom, so the two seals still get different salts.
  fake_getrandom::fail_with(ENOSYS);
  Bytes first = seal_at_rest(kKey, kLabel, pattern(8));
  Bytes second = seal_at_rest(kKey, kLabel, pattern(8));
  EXPECT_NE(first, second);
  fake_getrandom::reset();
  EXPECT_EQ(open_at_rest(kKey, kLabel, first), pattern(8));
}

// The random source's answers, call by call. After the script every call
// fails with EDOM, so a loop that asks once too often shows in the result.
TEST(RandomSource, EveryAnswerOfTheKernelIsHandled) {
  using fake_getrandom::fails;
  using fake_getrandom::gives;
  // A read of zero bytes is reported with the EIO message, as the zero-byte cases below expect.
  const std::string eio = "OS CSPRNG: Error { os_error: 5, description: \"Input/output error\" }";
  struct Case {
    const char* name;
    std::vector<fake_getrandom::Step> steps;
    const char* panic;  // null: the seal succeeds
    Bytes salt_prefix;  // the scripted bytes at the front of the salt
  };
  // Short reads add up to 5+5+6 = 16 salt bytes across one EINTR retry. Any zero-byte answer
  // panics. ENOSYS or EPERM, even after a partial read, keeps the bytes already drawn and fills
  // the rest from /dev/urandom.
  const Case cases[] = {
      {"EINTR, then all of it", {fails(EINTR), gives(16, 0x11)}, nullptr, Bytes(16, 0x11)},
      {"short reads",
       {gives(5, 0x01), gives(5, 0x02), fails(EINTR), gives(6, 0x03)},
       nullptr,
       {1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3}},
      {"no bytes at all", {gives(0, 0)}, eio.c_str(), {}},
      {"part, then no bytes", {gives(7, 0x01), gives(0, 0)}, eio.c_str(), {}},
      {"part, then an error",
       {gives(7, 0x01), fails(EAGAIN)},
       "OS CSPRNG: Error { os_error: 11, description: \"Resource temporarily unavailable\" }",
       {}},
      {"part, then ENOSYS: the rest from /dev/urandom",
       {gives(7, 0x04), fails(ENOSYS)},
       nullptr,
       Bytes(7, 0x04)},
      {"EPERM from a sandbox: /dev/urandom", {fails(EPERM)}, nullptr, {}},
      {"part, then EPERM", {gives(9, 0x05), fails(EPERM)}, nullptr, Bytes(9, 0x05)},
  };
  fake_getrandom::Scope scope;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_getrandom::script(c.steps);
    fake_getrandom::fail_with(EDOM);
    std::optional<Bytes> blob;
    if (c.panic != nullptr) {
      EXPECT_EQ(panic_of([&] { blob = seal_at_rest(kKey, kLabel, pattern(8)); }).message(),
                c.panic);
      EXPECT_FALSE(blob.has_value()) << "no blob carries a half-drawn salt";
    } else {
      blob = seal_at_rest(kKey, kLabel, pattern(8));
      // 16 salt bytes plus 8 plaintext bytes plus a 16-byte tag make 40.
      ASSERT_EQ(blob->size(), 16u + 8u + 16u);
      EXPECT_TRUE(std::equal(c.salt_prefix.begin(), c.salt_prefix.end(), blob->begin()));
      fake_getrandom::reset();
      EXPECT_EQ(open_at_rest(kKey, kLabel, *blob), pattern(8));
    }
    // Every scripted step must have been taken, so no case may stop drawing while steps remain.
    EXPECT_EQ(fake_getrandom::steps_left(), 0u);
    fake_getrandom::reset();
  }
}

// Lengths beyond the AEAD's 32-bit block counter: sealing panics before
// touching the bytes, opening answers absent. The spans are never read.
TEST(Aead, LengthsBeyondTheBlockCounter) {
  std::uint8_t byte = 0;
  // One past the AEAD's largest plaintext length.
  const auto too_long = static_cast<std::size_t>(tarvine_core::crypto::AEAD_MAX_PLAINTEXT_LEN) + 1;
  std::span<const std::uint8_t> huge(&byte, too_long);
  EXPECT_EQ(panic_of([&] { (void)seal_at_rest(kKey, kLabel, huge); }).message(),
            "ChaCha20-Poly1305 encryption does not fail for valid inputs: Error");
  EXPECT_EQ(panic_of([&] { (void)seal(kKey, AT_REST_NONCE, kLabel, huge); }).message(),
            "ChaCha20-Poly1305 encryption does not fail for valid inputs: Error");
  // Adds the 16-byte tag so that the ciphertext part alone is over the limit.
  EXPECT_FALSE(open(kKey, AT_REST_NONCE, kLabel, std::span(&byte, too_long + 16)).has_value());
}

TEST(Runtime, CheckedAddPanicsOnOverflow) {
  // The largest sum that fits is returned as is; one more overflows and panics.
  EXPECT_EQ(runtime::checked_add(SIZE_MAX - 1, 1), SIZE_MAX);
  EXPECT_EQ(panic_of([] { runtime::checked_add(SIZE_MAX, 1); }).message(),
            "attempt to add with overflow");
}

}  // namespace
