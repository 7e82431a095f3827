// A valid record must never read as absent because OpenSSL ran out of memory:
// a caller may take absent for tampering and throw the user's data away. For
// every N, a fresh process fails OpenSSL's N-th allocation while it restores a
// valid record; the answer must be the record or a runtime::Panic.
//
// OpenSSL takes the allocator only before its first allocation, so this test
// has its own main. Each N runs in a child forked from a parent that has
// already restored the record once: the failures fall on what every call
// allocates, not on OpenSSL's one-time set-up (which, failed, can leave the
// library unusable and crash it later - its fault, not a caller's).
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/src/contacts.hpp"
#include "core/src/crypto.hpp"
#include "core/src/identity.hpp"
#include "core/tests/unit/test_support.hpp"
#include "runtime/panic.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tarvine_core::contacts::Contacts;
using tarvine_core::identity::Identity;

// Armed only in a child: 0 fails nothing.
std::size_t fail_at = 0;
std::size_t allocations = 0;
bool injected = false;

bool fail_this_one() {
  if (fail_at == 0 || ++allocations != fail_at) return false;
  injected = true;
  return true;
}
void* counted_malloc(std::size_t size, const char*, int) {
  return fail_this_one() ? nullptr : std::malloc(size);
}
void* counted_realloc(void* p, std::size_t size, const char*, int) {
  return fail_this_one() ? nullptr : std::realloc(p, size);
}
void counted_free(void* p, const char*, int) { std::free(p); }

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
          << "allocation " << n << " failing gives outcome " << outcome
          << " (" << kAbsent << " absent, " << kWrongValue << " wrong value, " << kOtherException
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
