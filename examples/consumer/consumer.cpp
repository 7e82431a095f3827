// Seals a new identity and a contact book, restores both and checks that
// they came back whole, then catches a panic the library raises and reads
// where it was raised. Exits 1 on any mismatch.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include <tarvine/tarvine.hpp>

using tarvine_core::contacts::Contacts;
using tarvine_core::contacts::PinCheck;
using tarvine_core::identity::Identity;

namespace {

bool fail(const char* what) {
  std::fprintf(stderr, "consumer: %s\n", what);
  return false;
}

bool round_trip() {
  // A service takes the storage key from its key store; a fixed one will do here.
  std::array<std::uint8_t, 32> storage_key{};
  for (std::size_t i = 0; i < storage_key.size(); ++i)
    storage_key[i] = static_cast<std::uint8_t>(i);

  Identity me = Identity::generate();
  std::optional<Identity> me_back =
      Identity::from_encrypted(storage_key, me.to_encrypted(storage_key));
  if (!me_back || me_back->public_key() != me.public_key())
    return fail("identity did not come back");

  Identity alice = Identity::generate();
  std::array<std::uint8_t, 32> root{};
  root.fill(0x5a);
  Contacts book;
  if (book.verify_or_pin("alice", alice.public_key()) != PinCheck::New{})
    return fail("a new name was not pinned");
  if (!book.establish_root("alice", root)) return fail("the root was not recorded");

  std::optional<Contacts> book_back =
      Contacts::from_encrypted(storage_key, book.to_encrypted(storage_key));
  if (!book_back || *book_back != book) return fail("contact book did not come back");
  if (book_back->root("alice") != root) return fail("alice's root changed");
  if (book_back->verify_or_pin("alice", alice.public_key()) != PinCheck::Known{})
    return fail("alice's key is no longer pinned");

  std::array<std::uint8_t, 32> other_key = storage_key;
  other_key[0] ^= 1;
  if (Contacts::from_encrypted(other_key, book.to_encrypted(storage_key)))
    return fail("the book opened under another key");
  return true;
}

// A contact name that is not UTF-8 is the caller's fault: the library panics,
// and the panic carries its position in the library's sources.
bool panic_tells_where() {
  Contacts book;
  try {
    book.verify_or_pin("bob\xc0\x80", Identity::generate().public_key());
  } catch (const runtime::Panic& panic) {
    const runtime::SourceLocation& where = panic.location();
    const std::string_view file = where.file_name();
    const std::string_view function = where.function_name();
    if (!file.ends_with("contacts.cpp") || where.line() == 0 ||
        function.find("verify_or_pin") == std::string_view::npos)
      return fail("the panic's location does not name the library's source");
    std::printf("consumer: caught the panic raised at %s:%u\n", where.file_name(), where.line());
    return true;
  }
  return fail("a name that is not UTF-8 was pinned");
}

}  // namespace

int main() {
  try {
    if (!round_trip() || !panic_tells_where()) return 1;
  } catch (const runtime::Panic& panic) {
    std::fprintf(stderr, "consumer: %s\n", panic.what());
    return 1;
  }
  std::puts("consumer: identity and contact book sealed and restored");
  return 0;
}
