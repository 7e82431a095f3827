// Arbitrary contact-book plaintexts, sealed for real, into the reader, held
// against the plain model of the format in contacts_model: the reader must
// accept exactly the plaintexts the model accepts (so a valid book it refuses
// is a finding, not only a crash), and the book it gives must write the
// model's plaintext of the same book. A book it accepts must also read back
// to the same book and write the same bytes again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/contacts_model.hpp"
#include "tarvine/contacts.hpp"
#include "tarvine/crypto.hpp"

namespace {

using tarvine_core::contacts::Contacts;
using tarvine_core::contacts::CONTACTS_AT_REST_LABEL;

constexpr std::array<std::uint8_t, 32> storage_key = {
    0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c,
    0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "contacts_reader: %s\n", what);
  std::abort();
}

std::vector<std::uint8_t> written(const Contacts& book) {
  auto plain = tarvine_core::crypto::open_at_rest(storage_key, CONTACTS_AT_REST_LABEL,
                                                  book.to_encrypted(storage_key));
  if (!plain) fail("a sealed book does not open");
  return *plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto blob =
      tarvine_core::crypto::seal_at_rest(storage_key, CONTACTS_AT_REST_LABEL, input);
  const std::optional<Contacts> book = Contacts::from_encrypted(storage_key, blob);
  const std::optional<contacts_model::Book> expected = contacts_model::parse(input);
  if (book.has_value() != expected.has_value()) {
    fail(book ? "the reader accepts a plaintext that is not a book"
              : "the reader refuses a well-formed book");
  }
  if (!book) return 0;

  const std::vector<std::uint8_t> plain = written(*book);
  if (plain != contacts_model::write(*expected)) fail("the book read is not the book written");
  const std::optional<Contacts> again = Contacts::from_encrypted(
      storage_key, tarvine_core::crypto::seal_at_rest(storage_key, CONTACTS_AT_REST_LABEL, plain));
  if (!again || !(*again == *book)) fail("a written book does not read back equal");
  if (written(*again) != plain) fail("a book read back writes other bytes");
  // Repeated names collapse, so a rewrite is never longer than what was read.
  if (plain.size() > size) fail("a rewrite is longer than what was read");
  return 0;
}
