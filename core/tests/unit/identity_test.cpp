#include "tarvine/identity.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/tests/unit/fake_getrandom.hpp"
#include "core/tests/unit/heap_watch.hpp"
#include "core/tests/unit/test_support.hpp"
#include "core/tests/unit/test_vectors.hpp"
#include "tarvine/crypto.hpp"
#include "tarvine/panic.hpp"

// Every wipe of the library goes through OPENSSL_cleanse. Defined here, it
// takes the calls of the test executable, records them while a WipeWatch is
// armed on the thread, and hands each to OpenSSL's own.
namespace {
struct WipedRange {
  const std::uint8_t* begin;
  const std::uint8_t* end;
  bool held_drawn_bytes;  // held the drawn run of 0xa7 just before the wipe
};
thread_local std::vector<WipedRange>* wipe_log = nullptr;

struct WipeWatch {
  explicit WipeWatch(std::vector<WipedRange>& log) { wipe_log = &log; }
  WipeWatch(const WipeWatch&) = delete;
  WipeWatch& operator=(const WipeWatch&) = delete;
  ~WipeWatch() { wipe_log = nullptr; }
};
}  // namespace

extern "C" void OPENSSL_cleanse(void* p, size_t n) {
  static const auto real =
      reinterpret_cast<void (*)(void*, size_t)>(dlsym(RTLD_NEXT, "OPENSSL_cleanse"));
  if (wipe_log != nullptr) {
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    std::vector<WipedRange>* log = std::exchange(wipe_log, nullptr);  // no recording of our own
    log->push_back({bytes, bytes + n, std::search_n(bytes, bytes + n, 12, 0xa7) != bytes + n});
    wipe_log = log;
  }
  real(p, n);
}

namespace {

using tarvine_core::crypto::open_at_rest;
using tarvine_core::crypto::seal_at_rest;
using tarvine_core::identity::Identity;
using tarvine_core::identity::IDENTITY_AT_REST_LABEL;

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;
using test_support::contains;
using test_support::filled;

// An identity restored from `seed`, sealed under the identity label by hand:
// the only way from outside to an identity whose seed the test knows.
Identity restored_from_seed(const Key& storage_key, const Key& seed) {
  std::optional<Identity> identity = Identity::from_encrypted(
      storage_key, seal_at_rest(storage_key, IDENTITY_AT_REST_LABEL, seed));
  if (!identity) throw std::runtime_error("a sealed 32-byte seed did not restore");
  return std::move(*identity);
}

// RFC 8032 public key of the all-zero seed.
const Key kZeroSeedPublicKey =
    test_vectors::hex_array<32>("3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");

class SealedIdentity : public testing::Test {
 protected:
  const Key storage_key = filled(0x42);
  const Identity identity = Identity::generate();
  const Key public_key = identity.public_key();
  const Bytes blob = identity.to_encrypted(storage_key);
};

TEST_F(SealedIdentity, IsSixtyFourBytesAndRestoresToTheSamePublicKey) {
  EXPECT_EQ(blob.size(), 64u);
  EXPECT_EQ(identity.public_key(), public_key);

  std::optional<Identity> restored = Identity::from_encrypted(storage_key, blob);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->public_key(), public_key);

  // Restored, sealed again and restored again: the same key all the way.
  std::optional<Identity> again =
      Identity::from_encrypted(storage_key, restored->to_encrypted(storage_key));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key(), public_key);
}

TEST(IdentityToEncrypted, SealsTheSeedAloneAndHoldsNeitherKeyInTheClear) {
  const Key storage_key = filled(0x42);
  const Key seed = filled(0x5c);
  const Identity identity = restored_from_seed(storage_key, seed);
  const Bytes blob = identity.to_encrypted(storage_key);

  EXPECT_FALSE(contains(blob, seed));
  EXPECT_FALSE(contains(blob, identity.public_key()));
  const std::optional<Bytes> plaintext = open_at_rest(storage_key, IDENTITY_AT_REST_LABEL, blob);
  ASSERT_TRUE(plaintext.has_value());
  EXPECT_EQ(*plaintext, Bytes(seed.begin(), seed.end()));
}

TEST_F(SealedIdentity, TwoSealsDifferAndBothRestore) {
  const Bytes second = identity.to_encrypted(storage_key);
  ASSERT_EQ(second.size(), blob.size());
  EXPECT_FALSE(std::equal(blob.begin(), blob.begin() + 16, second.begin()))
      << "two seals drew the same salt";
  EXPECT_NE(second, blob);

  for (const Bytes* sealed : {&blob, &second}) {
    std::optional<Identity> restored = Identity::from_encrypted(storage_key, *sealed);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->public_key(), public_key);
  }
}

TEST_F(SealedIdentity, DoesNotRestoreUnderAnotherStorageKey) {
  EXPECT_FALSE(Identity::from_encrypted(filled(0x43), blob).has_value());
  EXPECT_FALSE(Identity::from_encrypted(Key{}, blob).has_value());
}

TEST_F(SealedIdentity, AnySingleChangedByteGivesAbsent) {
  for (std::size_t i = 0; i < blob.size(); ++i) {
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
      Bytes changed = blob;
      changed[i] ^= flip;
      EXPECT_FALSE(Identity::from_encrypted(storage_key, changed).has_value())
          << "byte " << i << " xor " << int{flip};
    }
  }
}

TEST_F(SealedIdentity, BlobsOfAnyOtherLengthGiveAbsent) {
  Bytes longer = blob;
  longer.push_back(0x00);
  const Bytes cases[] = {
      {},
      Bytes(blob.begin(), blob.begin() + 15),  // shorter than the salt
      Bytes(blob.begin(), blob.end() - 1),     // 63: tag cut short
      longer,                                  // 65
  };
  for (const Bytes& bad : cases) {
    EXPECT_FALSE(Identity::from_encrypted(storage_key, bad).has_value()) << bad.size() << " bytes";
  }
}

TEST(IdentityFromEncrypted, RefusesABlobSealedUnderTheContactsLabel) {
  const Key storage_key = filled(0x42);
  const Key seed = filled(0x07);
  const Bytes foreign =
      seal_at_rest(storage_key, tarvine_core::crypto::ascii("tarvine/contacts-at-rest/v1"), seed);
  EXPECT_FALSE(Identity::from_encrypted(storage_key, foreign).has_value());
  // The same 32 bytes under the identity label do restore: it is the label that refuses.
  EXPECT_TRUE(
      Identity::from_encrypted(storage_key, seal_at_rest(storage_key, IDENTITY_AT_REST_LABEL, seed))
          .has_value());
}

TEST(IdentityFromEncrypted, PlaintextsThatAreNotThirtyTwoBytesGiveAbsent) {
  const Key storage_key = filled(0x42);
  for (std::size_t length : {0u, 31u, 33u, 64u}) {
    const Bytes plaintext(length, 0x5a);
    const Bytes sealed = seal_at_rest(storage_key, IDENTITY_AT_REST_LABEL, plaintext);
    ASSERT_TRUE(open_at_rest(storage_key, IDENTITY_AT_REST_LABEL, sealed).has_value());
    EXPECT_FALSE(Identity::from_encrypted(storage_key, sealed).has_value()) << length << " bytes";
  }
}

// Every 32-byte plaintext is a seed, and restores to the RFC 8032 public key
// of that seed.
struct SeedCase {
  std::string name;
  Key seed;
  Key public_key;
};

std::vector<SeedCase> known_seeds() {
  std::vector<SeedCase> cases = {{"all-zero seed", Key{}, kZeroSeedPublicKey}};
  const nlohmann::json rfc8032 = test_vectors::load("rfc8032_ed25519.json");
  for (const auto& test : rfc8032.at("tests")) {
    cases.push_back({test.at("id").get<std::string>(),
                     test_vectors::hex_array<32>(test.at("secret_key").get<std::string>()),
                     test_vectors::hex_array<32>(test.at("public_key").get<std::string>())});
  }
  std::size_t group_number = 0;
  const nlohmann::json wycheproof = test_vectors::load("wycheproof_legacy_eddsa_test.json");
  for (const auto& group : wycheproof.at("testGroups")) {
    const auto& key = group.at("key");
    cases.push_back({"wycheproof key group " + std::to_string(group_number++),
                     test_vectors::hex_array<32>(key.at("sk").get<std::string>()),
                     test_vectors::hex_array<32>(key.at("pk").get<std::string>())});
  }
  return cases;
}

TEST(IdentityFromEncrypted, EverySeedRestoresToItsRfc8032PublicKey) {
  const std::vector<SeedCase> cases = known_seeds();
  ASSERT_EQ(cases.size(), 1u + 3u + 51u) << "vector files changed";
  const Key storage_key = filled(0x42);
  for (const SeedCase& known : cases) {
    SCOPED_TRACE(known.name);
    const Identity identity = restored_from_seed(storage_key, known.seed);
    EXPECT_EQ(identity.public_key(), known.public_key);

    std::optional<Identity> again =
        Identity::from_encrypted(storage_key, identity.to_encrypted(storage_key));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->public_key(), known.public_key);
  }
}

TEST(IdentityGenerate, UsesTheOsRandomBytesAsTheSeed) {
  const Key expected = restored_from_seed(filled(0x42), filled(0x5c)).public_key();
  fake_getrandom::Scope scope;
  fake_getrandom::constant(0x5c);
  EXPECT_EQ(Identity::generate().public_key(), expected);
}

TEST(IdentityGenerate, TwoIdentitiesDiffer) {
  EXPECT_NE(Identity::generate().public_key(), Identity::generate().public_key());
}

TEST(IdentityGenerate, FailingRandomSourcePanicsAndMakesNoIdentity) {
  fake_getrandom::Scope scope;
  fake_getrandom::fail_with(EIO);
  std::optional<Identity> made;
  const runtime::Panic panic = test_support::panic_of([&] { made = Identity::generate(); });
  EXPECT_EQ(panic.message(),
            "OS CSPRNG: Error { os_error: 5, description: \"Input/output error\" }");
  EXPECT_STREQ(panic.location().file_name(), "core/src/identity.cpp");
  EXPECT_FALSE(made.has_value());
}

// A seed half drawn when the random source fails lives only on the stack of
// generate(), where nothing can look at it once the panic has unwound: the
// test watches the library's wipe instead, and checks that it covered the
// very bytes the kernel wrote.
TEST(IdentityGenerate, SeedPartlyDrawnBeforeAFailureIsWiped) {
  fake_getrandom::Scope scope;
  fake_getrandom::script({fake_getrandom::gives(12, 0xa7), fake_getrandom::fails(EIO)});
  std::vector<WipedRange> wiped;
  {
    WipeWatch watch(wiped);
    EXPECT_EQ(test_support::panic_of([] { (void)Identity::generate(); }).message(),
              "OS CSPRNG: Error { os_error: 5, description: \"Input/output error\" }");
  }
  const std::span<const std::uint8_t> drawn = fake_getrandom::last_given();
  ASSERT_EQ(drawn.size(), 12u);
  const bool covered = std::any_of(wiped.begin(), wiped.end(), [&](const WipedRange& r) {
    return r.held_drawn_bytes && r.begin <= drawn.data() && drawn.data() + drawn.size() <= r.end;
  });
  EXPECT_TRUE(covered) << "the partly drawn seed was released unwiped";
}

TEST(IdentityToEncrypted, FailingRandomSourcePanicsAndLeavesTheIdentityUsable) {
  const Key storage_key = filled(0x42);
  const Identity identity = Identity::generate();
  {
    fake_getrandom::Scope scope;
    fake_getrandom::fail_with(EAGAIN);
    const runtime::Panic panic =
        test_support::panic_of([&] { (void)identity.to_encrypted(storage_key); });
    EXPECT_EQ(panic.message().rfind("OS CSPRNG: Error { os_error: 11", 0), 0u) << panic.message();
  }
  std::optional<Identity> restored =
      Identity::from_encrypted(storage_key, identity.to_encrypted(storage_key));
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->public_key(), identity.public_key());
}

// A moved-from identity has lost its seed (wiped): it must not keep answering
// with the old public key nor seal its zeroed seed, a key anyone can derive.
TEST(IdentityMove, MovedFromIdentityRaisesInsteadOfUsingAZeroedKey) {
  const Key storage_key = filled(0x42);
  const Key seed = filled(0x5c);
  const Key public_key = restored_from_seed(storage_key, seed).public_key();
  const std::string message = "use of a moved-from Identity: it holds no key";

  struct Way {
    const char* name;
    void (*apply)(Identity& from, Identity& to);
  };
  for (const Way& way : {Way{"construct",
                             [](Identity&from, Identity&to) {
                               Identity taken = std::move(from);
                               to = std::move(taken);
                             }},
                         Way{"assign", [](Identity&from, Identity&to) { to = std::move(from); }}}) {
    SCOPED_TRACE(way.name);
    Identity source = restored_from_seed(storage_key, seed);
    Identity target = Identity::generate();
    way.apply(source, target);

    std::optional<Bytes> blob;
    EXPECT_EQ(test_support::panic_of([&] { blob = source.to_encrypted(storage_key); }).message(),
              message);
    EXPECT_FALSE(blob.has_value());
    EXPECT_EQ(test_support::panic_of([&] { (void)source.public_key(); }).message(), message);

    // Moving an empty identity passes the emptiness on; moving a key back
    // makes it whole again.
    Identity empty = std::move(source);
    EXPECT_EQ(test_support::panic_of([&] { (void)empty.public_key(); }).message(), message);
    source = std::move(target);
    EXPECT_EQ(source.public_key(), public_key);
    EXPECT_EQ(Identity::from_encrypted(storage_key, source.to_encrypted(storage_key))->public_key(),
              public_key);
  }
}

// Wiping. An allocator that copies out the bytes of every block it is handed
// back, just before freeing it: the storage of the values that lived in it,
// after their destructors ran.
template <typename T>
struct InspectingAllocator {
  using value_type = T;

  explicit InspectingAllocator(Bytes* released) noexcept : released(released) {}
  template <typename U>
  InspectingAllocator(const InspectingAllocator<U>& other) noexcept : released(other.released) {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
    released->assign(bytes, bytes + n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const InspectingAllocator<U>& other) const noexcept {
    return released == other.released;
  }

  Bytes* released;
};

struct Released {
  bool held_seed_while_alive = false;
  Bytes storage;  // the identity's bytes after it was released
};

// Keeps the identity of `seed` in inspected storage, then releases it by
// leaving the scope normally or by a panic unwinding past it.
Released release_identity(const Key& seed, bool unwind) {
  Released out;
  try {
    std::vector<Identity, InspectingAllocator<Identity>> held{
        InspectingAllocator<Identity>(&out.storage)};
    held.reserve(1);
    held.push_back(restored_from_seed(filled(0x42), seed));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(held.data());
    out.held_seed_while_alive = contains(std::span(bytes, sizeof(Identity)), seed);
    if (unwind) runtime::panic("unwinding past the identity");
  } catch (const runtime::Panic&) {
  }
  return out;
}

TEST(IdentityWiping, ReleasedIdentityNoLongerHoldsItsSeed) {
  const Key seed = filled(0x5c);
  const Key public_key = restored_from_seed(filled(0x42), seed).public_key();
  for (bool unwind : {false, true}) {
    SCOPED_TRACE(unwind ? "released while a panic unwinds" : "released normally");
    const Released released = release_identity(seed, unwind);
    ASSERT_TRUE(released.held_seed_while_alive);
    ASSERT_EQ(released.storage.size(), sizeof(Identity));
    EXPECT_FALSE(contains(released.storage, seed));
    // The public key is not secret and stays: the bytes inspected were the identity's.
    EXPECT_TRUE(contains(released.storage, public_key));
  }
}

TEST(IdentityWiping, MovedFromIdentityNoLongerHoldsTheSeed) {
  const Key seed = filled(0x5c);
  Identity source = restored_from_seed(filled(0x42), seed);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&source);
  ASSERT_TRUE(contains(std::span(bytes, sizeof source), seed));

  const Identity taken = std::move(source);
  EXPECT_FALSE(contains(std::span(bytes, sizeof source), seed));
  EXPECT_EQ(taken.public_key(), restored_from_seed(filled(0x42), seed).public_key());
}

TEST(IdentityWiping, OpenedPlaintextIsClearedBeforeItIsFreed) {
  if (heap_watch::under_valgrind()) GTEST_SKIP() << heap_watch::kValgrindSkip;
  const Key storage_key = filled(0x42);
  {
    const Bytes fixture(32, 0x5a);
    heap_watch::Watch watch(fixture);
    { const Bytes copy = fixture; }
    ASSERT_EQ(watch.blocks_freed_holding_bytes(), 1) << "the watch misses a freed copy";
  }
  // Of the right length and not.
  for (std::size_t length : {31u, 32u, 33u}) {
    const Bytes plaintext(length, 0x5a);
    const Bytes sealed = seal_at_rest(storage_key, IDENTITY_AT_REST_LABEL, plaintext);
    heap_watch::Watch watch(plaintext);
    const bool restored = Identity::from_encrypted(storage_key, sealed).has_value();
    EXPECT_EQ(restored, length == 32);
    EXPECT_EQ(watch.blocks_freed_holding_bytes(), 0) << "the " << length << "-byte plaintext";
  }
}

}  // namespace
