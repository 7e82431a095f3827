// The library at the end of a process's or a thread's life. `exit_paths
// SITUATION` seals, opens and restores once in main, then once more at the
// point of its end that SITUATION names (see kSituations): a static object's
// or a thread_local's destructor, or an atexit handler, each made before or
// after the thread's first call into the library, or the destructor of a
// thread-specific key. A static made before that
// first call is destroyed after OpenSSL's own clean-up at exit, and so is an
// atexit handler registered before it.
//
// It prints "main: sealed and restored" and "SITUATION: sealed and restored"
// when both round trips came back whole, and exits 0. A round trip that does
// not prints why and ends the process at once with status 3.
#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/src/crypto_internal.hpp"
#include "tarvine/contacts.hpp"
#include "tarvine/crypto.hpp"
#include "tarvine/identity.hpp"
#include "tarvine/panic.hpp"

namespace {

using tarvine_core::contacts::Contacts;
using tarvine_core::identity::Identity;

constexpr std::array<std::uint8_t, 32> kStorageKey = {0x5e, 0x11, 0x7a};
constexpr auto kLabel = tarvine_core::crypto::ascii("exit-paths/v1");

// The identity sealed in main, restored at the end (trivially destructible,
// so it is there whenever the end comes).
std::array<std::uint8_t, 64> sealed_identity{};
std::array<std::uint8_t, 32> identity_public_key{};

[[noreturn]] void fail(const char* where, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", where, what.c_str());
  std::fflush(stderr);
  _exit(3);
}

// Restoring an identity makes an Ed25519 key, which OpenSSL cannot do once
// its clean-up has run: then the library raises instead of crashing.
void restore_identity(const char* where) {
  const std::string_view gone = "OpenSSL has been cleaned up";
  try {
    const std::optional<Identity> back = Identity::from_encrypted(kStorageKey, sealed_identity);
    if (!back || back->public_key() != identity_public_key) fail(where, "identity changed");
    if (tarvine_core::crypto::openssl_cleaned_up()) fail(where, "identity made without OpenSSL");
  } catch (const runtime::Panic& panic) {
    const std::string_view message = panic.message();
    if (!tarvine_core::crypto::openssl_cleaned_up() || !message.ends_with(gone)) {
      fail(where, std::string(message));
    }
  }
}

void round_trip(const char* where, bool say_so = true) {
  try {
    const std::vector<std::uint8_t> plaintext(64, 0x3c);
    const std::vector<std::uint8_t> blob =
        tarvine_core::crypto::seal_at_rest(kStorageKey, kLabel, plaintext);
    if (tarvine_core::crypto::open_at_rest(kStorageKey, kLabel, blob) != plaintext) {
      fail(where, "the blob did not open to its plaintext");
    }

    Contacts book;
    (void)book.verify_or_pin("alice", std::array<std::uint8_t, 32>{0xa1});
    if (!book.establish_root("alice", std::array<std::uint8_t, 32>{0xa2})) {
      fail(where, "the root was refused");
    }
    if (Contacts::from_encrypted(kStorageKey, book.to_encrypted(kStorageKey)) != book) {
      fail(where, "the contact book changed");
    }
    restore_identity(where);
  } catch (const std::exception& e) {
    fail(where, e.what());
  }
  if (!say_so) return;
  std::printf("%s: sealed and restored\n", where);
  std::fflush(stdout);
}

// The first round trip; it seals the identity restored later.
void first_use() {
  const Identity me = Identity::generate();
  const std::vector<std::uint8_t> blob = me.to_encrypted(kStorageKey);
  std::memcpy(sealed_identity.data(), blob.data(), sealed_identity.size());
  identity_public_key = me.public_key();
  round_trip("main");
}

struct Situation {
  const char* name;
  void (*before_first_use)();
  void (*after_first_use)();
  bool after_openssl_cleanup;  // OpenSSL's own clean-up has run by the late round trip
};

const Situation* situation = nullptr;  // the one this run is for

// The round trip at the end, where OpenSSL is in the state the situation says.
void late_round_trip() {
  if (tarvine_core::crypto::openssl_cleaned_up() != situation->after_openssl_cleanup) {
    fail(situation->name, "OpenSSL's clean-up has not run as the situation has it");
  }
  round_trip(situation->name);
}

struct RoundTripAtDestruction {
  ~RoundTripAtDestruction() { late_round_trip(); }
};

void make_static() { static const RoundTripAtDestruction late; }
void make_thread_local() { thread_local const RoundTripAtDestruction late; }
void register_atexit() {
  if (std::atexit(late_round_trip) != 0) fail("atexit", "not registered");
}
// Another thread, whose own first call into the library comes before or after
// its thread_local is made.
void run_thread(bool before_first_use) {
  std::thread([before_first_use] {
    if (before_first_use) make_thread_local();
    round_trip("thread", false);
    if (!before_first_use) make_thread_local();
  }).join();
}

// A thread-specific key of the program's own, made after the library's
// (which comes with main's first call): at a thread's end its destructor runs
// after the one that frees the thread's kept hash context.
void run_thread_with_key_destructor() {
  pthread_key_t key;
  if (pthread_key_create(&key, [](void*) { late_round_trip(); }) != 0) fail("key", "not made");
  std::thread([key] {
    round_trip("thread", false);
    static char value;
    if (pthread_setspecific(key, &value) != 0) fail("key", "not set");
  }).join();
}

void nothing() {}

// OpenSSL registers its clean-up at exit on its first use, in main: what is
// registered before runs after it.
const Situation kSituations[] = {
    {"static-made-before-first-use", make_static, nothing, true},
    {"static-made-after-first-use", nothing, make_static, false},
    {"atexit-registered-before-first-use", register_atexit, nothing, true},
    {"atexit-registered-after-first-use", nothing, register_atexit, false},
    {"thread-local-made-before-first-use", make_thread_local, nothing, false},
    {"thread-local-made-after-first-use", nothing, make_thread_local, false},
    {"other-thread-local-made-before-first-use", nothing, [] { run_thread(true); }, false},
    {"other-thread-local-made-after-first-use", nothing, [] { run_thread(false); }, false},
    {"other-thread-key-destructor", nothing, run_thread_with_key_destructor, false},
    // The application ends OpenSSL itself, then seals.
    {"after-openssl-cleanup", nothing,
     [] {
       OPENSSL_cleanup();
       late_round_trip();
     },
     true},
};

}  // namespace

int main(int argc, char** argv) {
  for (const Situation& s : kSituations) {
    if (argc == 2 && std::strcmp(argv[1], s.name) == 0) {
      situation = &s;
      s.before_first_use();
      first_use();
      s.after_first_use();
      return 0;
    }
  }
  std::fprintf(stderr, "usage: exit_paths SITUATION, one of:\n");
  for (const Situation& s : kSituations) std::fprintf(stderr, "  %s\n", s.name);
  return 2;
}
