// Uses the library next to headers of its own at the library's former paths,
// and checks that nothing of the library but its public headers is reachable.
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "core/src/contacts.hpp"
#include "core/src/crypto.hpp"
#include "core/src/identity.hpp"
#include "core/src/lib.hpp"
#include "core/src/zeroizing.hpp"
#include "runtime/panic.hpp"
#include <tarvine/tarvine.hpp>

#if !__has_include(<tarvine/crypto.hpp>) || !__has_include(<tarvine/panic.hpp>)
#error "the library's public headers are not reachable as <tarvine/NAME.hpp>"
#endif
// The library's sources, internal headers, tests, runner and fuzz targets stay
// out of sight.
#if __has_include("core/src/os_random.hpp") || __has_include("core/src/crypto_internal.hpp") || \
    __has_include("core/src/crypto.cpp") || \
    __has_include("core/tests/unit/test_support.hpp") || __has_include("runner/test.hpp") || \
    __has_include("fuzz/contacts_model.hpp") || __has_include("include/tarvine/tarvine.hpp")
#error "the include path reaches into the library's checkout beyond its public headers"
#endif

int main() {
  std::array<std::uint8_t, 32> storage_key{};
  storage_key.fill(7);
  tarvine_core::contacts::Contacts book;
  (void)book.verify_or_pin("alice", tarvine_core::identity::Identity::generate().public_key());
  std::optional<tarvine_core::contacts::Contacts> back =
      tarvine_core::contacts::Contacts::from_encrypted(storage_key, book.to_encrypted(storage_key));
  if (!back || *back != book) {
    std::fputs("own-headers: the contact book did not come back\n", stderr);
    return 1;
  }
  try {
    runtime::panic("raised here");
  } catch (const runtime::Panic& panic) {
    if (panic.message() != "raised here") return 1;
  }
  std::printf("own-headers: the library beside the application's own %s, %s, %s, %s, %s and %s\n",
              app::contacts::name, app::crypto::name, app::identity::name, app::lib::name,
              app::zeroizing::name, app::panic::name);
  return 0;
}
