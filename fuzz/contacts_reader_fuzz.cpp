// Arbitrary contact-book plaintexts, sealed for real, into the reader. Every
// book it accepts must write back to a plaintext that reads back to the same
// book and writes the same bytes again; anything else aborts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "core/src/contacts.hpp"
#include "core/src/crypto.hpp"

namespace {

using tarvine_core::contacts::Contacts;
using tarvine_core::contacts::CONTACTS_AT_REST_LABEL;

constexpr std::array<std::uint8_t, 32> storage_key = {
    0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c,
    0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c, 0x3c};

std::vector<std::uint8_t> written(const Contacts& book) {
  auto plain = tarvine_core::crypto::open_at_rest(storage_key, CONTACTS_AT_REST_LABEL,
                                                  book.to_encrypted(storage_key));
  if (!plain) std::abort();
  return *plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto blob = tarvine_core::crypto::seal_at_rest(storage_key, CONTACTS_AT_REST_LABEL,
                                                       std::span(data, size));
  const std::optional<Contacts> book = Contacts::from_encrypted(storage_key, blob);
  if (!book) return 0;

  const std::vector<std::uint8_t> plain = written(*book);
  const std::optional<Contacts> again = Contacts::from_encrypted(
      storage_key, tarvine_core::crypto::seal_at_rest(storage_key, CONTACTS_AT_REST_LABEL, plain));
  if (!again || !(*again == *book)) std::abort();
  if (written(*again) != plain) std::abort();
  // Repeated names collapse, so a rewrite is never longer than what was read.
  if (plain.size() > size) std::abort();
  return 0;
}
