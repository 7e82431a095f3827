// OpenSSL's heap, seen through an allocator of the test's own that OpenSSL
// takes only before its first allocation (so this test has its own main).
//
// No key, subkey or PRK stays in a block OpenSSL holds after a call, or in one
// it frees: every context is wiped before the call returns.
//
// A valid record never reads as absent because OpenSSL ran out of memory: a
// caller may take absent for tampering and throw the user's data away. For
// every N, OpenSSL's N-th allocation fails while a record is sealed, a valid
// record restored or a tampered one refused; the answer must be the right one
// or a runtime::Panic. Whatever the outcome, the caller's OpenSSL error queue
// is left as it was: an error the caller queued before the call is the only
// one there after it, and a panic's text never reports the caller's error as
// the library's. Each N runs in a child forked from a parent that has made
// the call once already, so the failures fall on what every call allocates
// and not on OpenSSL's one-time set-up (which, failed, can leave OpenSSL
// itself unusable and crashing).
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/src/crypto_internal.hpp"
#include "core/tests/unit/fake_getrandom.hpp"
#include "core/tests/unit/test_support.hpp"
#include "tarvine/contacts.hpp"
#include "tarvine/crypto.hpp"
#include "tarvine/identity.hpp"
#include "tarvine/panic.hpp"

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
  (void)book.verify_or_pin("alice", test_support::filled(0xa1));
  (void)book.establish_root("alice", test_support::filled(0xa2));
  (void)book.verify_or_pin("bob", test_support::filled(0xb1));
  return book;
}

struct Records {
  Bytes identity;
  std::array<std::uint8_t, 32> identity_public_key{};
  Bytes book;
  Bytes tampered_book;
  Bytes plain;
};

Records make_records() {
  const Identity me = Identity::generate();
  Records records{me.to_encrypted(kStorageKey),
                  me.public_key(),
                  sample_book().to_encrypted(kStorageKey),
                  {},
                  tarvine_core::crypto::seal_at_rest(kStorageKey, kLabel, kPlaintext)};
  records.tampered_book = records.book;
  records.tampered_book.back() ^= 1;
  return records;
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
  kQueueChanged,       // the caller's error is gone, or the library's stayed
  kCallersErrorShown,  // the panic gave the caller's error as its reason
  kOtherPanic,         // a panic with another text than the one expected
};

const char* describe(int outcome) {
  switch (outcome) {
    case kAbsent:
      return "a valid record read as absent";
    case kWrongValue:
      return "a wrong value";
    case kOtherException:
      return "another exception than a panic";
    case kQueueChanged:
      return "the caller's OpenSSL error queue changed";
    case kCallersErrorShown:
      return "the panic reported the caller's error as its own";
    case kOtherPanic:
      return "a panic with another text";
    default:
      return "an unexpected exit";
  }
}

// One call into the library: Right, Absent or WrongValue.
using Call = Outcome (*)(const Records&);

struct Case {
  const char* name;
  Call call;
};

const Case kCases[] = {
    {"seal",
     [](const Records&) {
       const Bytes blob = tarvine_core::crypto::seal_at_rest(kStorageKey, kLabel, kPlaintext);
       return tarvine_core::crypto::open_at_rest(kStorageKey, kLabel, blob) == kPlaintext
                  ? kRight
                  : kWrongValue;
     }},
    {"tampered contact book",
     [](const Records& r) {
       return Contacts::from_encrypted(kStorageKey, r.tampered_book) ? kWrongValue : kRight;
     }},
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

// An error of the caller's own, queued before each call.
constexpr int kCallersReason = 42;
const char kCallersData[] = "the caller's own error";

std::string text_of(unsigned long code) {
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Whether the queue holds the caller's error and nothing else; empties it.
bool only_the_callers_error_is_queued() {
  const char* data = nullptr;
  const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, nullptr);
  const bool callers = code == ERR_PACK(ERR_LIB_USER, 0, kCallersReason) && data != nullptr &&
                       std::string(data) == kCallersData;
  return callers && ERR_get_error() == 0;
}

// Makes `call` with OpenSSL's n-th allocation failing, between the caller's
// error queued before and the look at the queue after.
template <typename Call>
Outcome call_failing_allocation(Call call, std::size_t n) {
  ERR_clear_error();
  ERR_raise_data(ERR_LIB_USER, kCallersReason, "%s", kCallersData);
  const std::string callers_text = text_of(ERR_peek_error());
  fail_at = n;
  Outcome outcome;
  try {
    outcome = call();
  } catch (const runtime::Panic& panic) {
    outcome =
        panic.message().find(callers_text) == std::string::npos ? kPanicked : kCallersErrorShown;
  } catch (...) {
    outcome = kOtherException;
  }
  fail_at = 0;
  if (!only_the_callers_error_is_queued() && outcome != kCallersErrorShown) {
    outcome = kQueueChanged;
  }
  if (outcome == kRight && !injected) outcome = kRightAndNothingFailed;
  return outcome;
}

// Runs call_failing_allocation for n = 1, 2, ... each in a child until the
// call no longer reaches the n-th allocation; the number of panics.
template <typename Call>
std::size_t sweep(Call call) {
  std::size_t panics = 0;
  std::size_t n = 1;
  for (;; ++n) {
    const pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid < 0) return panics;
    // _exit: OpenSSL's exit handlers are not for a half set-up library.
    if (pid == 0) _exit(call_failing_allocation(call, n));
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status)) {
      ADD_FAILURE() << "allocation " << n << ": the child did not exit";
      return panics;
    }
    const int outcome = WEXITSTATUS(status);
    if (outcome == kRightAndNothingFailed) break;
    if (outcome == kPanicked) ++panics;
    if (outcome != kRight && outcome != kPanicked) {
      ADD_FAILURE() << "allocation " << n << " failing gives " << describe(outcome);
      return panics;
    }
    if (n >= 100'000u) {
      ADD_FAILURE() << "the call never completes";
      return panics;
    }
  }
  // The series reached OpenSSL at all.
  EXPECT_GT(n, 1u);
  return panics;
}

TEST(OpenSslAllocationFailure, EveryCallAnswersRightOrPanicsAndLeavesTheCallersErrorsAlone) {
  const Records records = make_records();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto call = [&] { return c.call(records); };
    ASSERT_EQ(call_failing_allocation(call, 0), kRightAndNothingFailed);
    // Some failure was fatal.
    EXPECT_GT(sweep(call), 0u);
  }
}

// The HMAC under every subkey fails only when OpenSSL does, and says so. A
// thread of its own starts with nothing kept, so its first HMAC allocates.
TEST(OpenSslAllocationFailure, AFailedHmacSaysItIsTheHmac) {
  const Bytes salt(16, 0x2f);
  const auto expected = *tarvine_core::crypto::hmac_sha256(salt, kStorageKey);
  const std::string text = "HMAC-SHA-256 does not fail for valid inputs: ";
  const auto call = [&] {
    Outcome outcome = kOtherException;
    std::thread([&] {
      try {
        outcome = *tarvine_core::crypto::hmac_sha256(salt, kStorageKey) == expected ? kRight
                                                                                    : kWrongValue;
      } catch (const runtime::Panic& panic) {
        outcome = panic.message().rfind(text, 0) == 0 ? kPanicked : kOtherPanic;
        if (outcome == kOtherPanic) std::fprintf(stderr, "%s\n", panic.message().c_str());
      }
    }).join();
    return outcome;
  };
  EXPECT_GT(sweep(call), 0u);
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
