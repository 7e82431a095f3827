// OpenSSL's heap, seen through an allocator of the test's own that OpenSSL
// takes only before its first allocation (so this test has its own main).
//
// No key, subkey or PRK stays in a block OpenSSL holds after a call, or in one
// it frees: every context is wiped before the call returns.
//
// A valid record never reads as absent because OpenSSL ran out of memory: a
// caller may take absent for tampering and throw the user's data away. For
// every N, OpenSSL's N-th allocation fails while a valid record is restored;
// the answer must be the record or a runtime::Panic. Each N runs in a child
// forked from a parent that has restored the record once already, so the
// failures fall on what every call allocates and not on OpenSSL's one-time
// set-up (which, failed, can leave OpenSSL itself unusable and crashing).
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/src/contacts.hpp"
#include "core/src/crypto.hpp"
#include "core/src/identity.hpp"
#include "core/tests/unit/fake_getrandom.hpp"
#include "core/tests/unit/test_support.hpp"
#include "runtime/panic.hpp"

using Bytes = std::vector<std::uint8_t>;

namespace {

using tarvine_core::contacts::Contacts;
using tarvine_core::identity::Identity;

// Armed only in a child: 0 fails nothing.
std::size_t fail_at = 0;
std::size_t allocations = 0;
bool injected = false;

// OpenSSL's live blocks and their sizes, and the byte strings watched for in
// every block it frees (the tests run on one thread).
std::unordered_map<void*, std::size_t> live;
std::vector<Bytes> watched;
int freed_holding_watched = 0;

bool holds_watched(const void* p, std::size_t size) {
  const std::span<const std::uint8_t> block(static_cast<const std::uint8_t*>(p), size);
  return std::any_of(watched.begin(), watched.end(),
                     [&](const Bytes& bytes) { return test_support::contains(block, bytes); });
}

bool fail_this_one() {
  if (fail_at == 0 || ++allocations != fail_at) return false;
  injected = true;
  return true;
}
void* counted_malloc(std::size_t size, const char*, int) {
  if (fail_this_one()) return nullptr;
  void* p = std::malloc(size);
  if (p != nullptr) live[p] = size;
  return p;
}
void* counted_realloc(void* p, std::size_t size, const char*, int) {
  if (fail_this_one()) return nullptr;
  const auto old = live.find(p);
  const bool old_holds = old != live.end() && holds_watched(p, old->second);
  void* moved = std::realloc(p, size);
  if (moved == nullptr) return nullptr;
  if (old != live.end()) live.erase(old);
  if (moved != p && old_holds) ++freed_holding_watched;
  live[moved] = size;
  return moved;
}
void counted_free(void* p, const char*, int) {
  if (const auto block = live.find(p); block != live.end()) {
    if (holds_watched(p, block->second)) ++freed_holding_watched;
    live.erase(block);
  }
  std::free(p);
}

// The live blocks that hold a watched byte string.
int live_blocks_holding_watched() {
  return static_cast<int>(std::count_if(live.begin(), live.end(), [](const auto& block) {
    return holds_watched(block.first, block.second);
  }));
}

// Watches for `secrets` until destroyed.
struct Watch {
  explicit Watch(std::vector<Bytes> secrets) {
    watched = std::move(secrets);
    freed_holding_watched = 0;
  }
  ~Watch() { watched.clear(); }
};

const std::array<std::uint8_t, 32> kStorageKey = test_support::filled(0x5e);
const auto kLabel = tarvine_core::crypto::ascii("alloc/v1");
const Bytes kPlaintext(100, 0x3c);

Contacts sample_book() {
  Contacts book;
  book.verify_or_pin("alice", test_support::filled(0xa1));
  book.establish_root("alice", test_support::filled(0xa2));
  book.verify_or_pin("bob", test_support::filled(0xb1));
  return book;
}

struct Records {
  Bytes identity;
  std::array<std::uint8_t, 32> identity_public_key{};
  Bytes book;
  Bytes plain;
};

Records make_records() {
  const Identity me = Identity::generate();
  return {me.to_encrypted(kStorageKey), me.public_key(), sample_book().to_encrypted(kStorageKey),
          tarvine_core::crypto::seal_at_rest(kStorageKey, kLabel, kPlaintext)};
}

// What a child reports through its exit status.
Bytes bytes_of(std::span<const std::uint8_t> span) { return Bytes(span.begin(), span.end()); }

// SHA-256 keeps its state as big-endian words; in memory on this machine each
// 4-byte group of a hash output appears reversed.
Bytes as_hash_state(std::span<const std::uint8_t> hash) {
  Bytes state(hash.begin(), hash.end());
  for (auto word = state.begin(); word != state.end(); word += 4) std::reverse(word, word + 4);
  return state;
}

Bytes xored(std::span<const std::uint8_t> key, std::uint8_t pad) {
  Bytes out(key.begin(), key.end());
  for (std::uint8_t& byte : out) byte ^= pad;
  return out;
}

TEST(OpenSslHeap, TheWatchSeesSecretsInLiveAndFreedBlocks) {
  const Bytes secret(32, 0x6d);
  const Watch watch({secret});
  void* block = OPENSSL_malloc(64);
  ASSERT_NE(block, nullptr);
  std::copy(secret.begin(), secret.end(), static_cast<std::uint8_t*>(block) + 7);
  EXPECT_EQ(live_blocks_holding_watched(), 1);
  OPENSSL_free(block);
  EXPECT_EQ(live_blocks_holding_watched(), 0);
  EXPECT_EQ(freed_holding_watched, 1);
}

TEST(OpenSslHeap, NoKeySubkeyOrPrkIsLeftInOrFreedFromOpenSslsBlocks) {
  // A known salt makes the subkey and PRK of every blob below known.
  const fake_getrandom::Scope scope;
  fake_getrandom::constant(0x2f);
  const Bytes plaintext(200, 0x11);
  const Bytes blob = tarvine_core::crypto::seal_at_rest(kStorageKey, kLabel, plaintext);
  const auto salt = std::span(blob).first(tarvine_core::crypto::AT_REST_SALT_LEN);
  const auto subkey = tarvine_core::crypto::at_rest_subkey(kStorageKey, salt, kLabel);
  const auto prk = tarvine_core::crypto::hmac_sha256(salt, kStorageKey);
  Bytes in_place(blob.size());
  std::copy(plaintext.begin(), plaintext.end(), in_place.begin() + 16);

  const Watch watch({bytes_of(kStorageKey), bytes_of(*subkey), as_hash_state(*subkey),
                     bytes_of(*prk), as_hash_state(*prk), xored(*prk, 0x36), xored(*prk, 0x5c)});
  EXPECT_EQ(tarvine_core::crypto::seal_at_rest(kStorageKey, kLabel, plaintext), blob);
  EXPECT_EQ(tarvine_core::crypto::seal_at_rest_in_place(kStorageKey, kLabel, in_place), blob);
  EXPECT_EQ(tarvine_core::crypto::open_at_rest(kStorageKey, kLabel, blob), plaintext);
  Bytes tampered = blob;
  tampered.back() ^= 1;
  EXPECT_FALSE(tarvine_core::crypto::open_at_rest(kStorageKey, kLabel, tampered));
  EXPECT_EQ(freed_holding_watched, 0);
  EXPECT_EQ(live_blocks_holding_watched(), 0);
}

// Away from 1, which a sanitizer's report exits with.
enum Outcome : int {
  kRightAndNothingFailed = 40,  // the allocation never came: the series is done
  kRight,
  kPanicked,
  kAbsent,
  kWrongValue,
  kOtherException,
};

// Restores one record: Right, Absent or WrongValue.
using Restore = Outcome (*)(const Records&);

struct Case {
  const char* name;
  Restore restore;
};

const Case kCases[] = {
    {"identity",
     [](const Records& r) {
       const auto back = Identity::from_encrypted(kStorageKey, r.identity);
       if (!back) return kAbsent;
       return back->public_key() == r.identity_public_key ? kRight : kWrongValue;
     }},
    {"contact book",
     [](const Records& r) {
       const auto back = Contacts::from_encrypted(kStorageKey, r.book);
       if (!back) return kAbsent;
       return *back == sample_book() ? kRight : kWrongValue;
     }},
    {"plain blob",
     [](const Records& r) {
       const auto back = tarvine_core::crypto::open_at_rest(kStorageKey, kLabel, r.plain);
       if (!back) return kAbsent;
       return *back == kPlaintext ? kRight : kWrongValue;
     }},
};

Outcome restore_failing_allocation(const Case& c, const Records& records, std::size_t n) {
  fail_at = n;
  Outcome outcome;
  try {
    outcome = c.restore(records);
  } catch (const runtime::Panic&) {
    outcome = kPanicked;
  } catch (...) {
    outcome = kOtherException;
  }
  if (outcome == kRight && !injected) outcome = kRightAndNothingFailed;
  return outcome;
}

TEST(OpenSslAllocationFailure, AValidRecordIsItsValueOrAPanicNeverAbsent) {
  const Records records = make_records();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(restore_failing_allocation(c, records, 0), kRightAndNothingFailed);
    std::size_t panics = 0;
    std::size_t n = 1;
    for (;; ++n) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      // _exit: OpenSSL's exit handlers are not for a half set-up library.
      if (pid == 0) _exit(restore_failing_allocation(c, records, n));
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << "allocation " << n << ": the child did not exit";
      const int outcome = WEXITSTATUS(status);
      if (outcome == kRightAndNothingFailed) break;
      if (outcome == kPanicked) ++panics;
      ASSERT_TRUE(outcome == kRight || outcome == kPanicked)
          << "allocation " << n << " failing gives outcome " << outcome << " (" << kAbsent
          << " absent, " << kWrongValue << " wrong value, " << kOtherException
          << " another exception)";
      ASSERT_LT(n, 100'000u) << "the restore never completes";
    }
    // The series reached OpenSSL at all, and some failure was fatal.
    EXPECT_GT(n, 1u);
    EXPECT_GT(panics, 0u);
  }
}

}  // namespace

// The allocator goes in before anything can call OpenSSL.
int main(int argc, char** argv) {
  if (CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) != 1) {
    std::fprintf(stderr, "OpenSSL allocated before main; its allocator cannot be replaced\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
