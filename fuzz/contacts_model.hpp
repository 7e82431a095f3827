// A second, deliberately plain reading of the contact book's version-1
// plaintext, for the fuzz targets to hold the library's reader and writer
// against. It shares no code with core/src/contacts: UTF-8 is checked by
// decoding code points, and records are walked with a cursor that cannot
// read past the end.
//
//   std::optional<contacts_model::Book> book = contacts_model::parse(plain);
//   if (book) assert(contacts_model::write(*book) == what_the_library_wrote);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace contacts_model {

using Bytes32 = std::array<std::uint8_t, 32>;

struct Entry {
  Bytes32 pubkey{};
  bool verified = false;
  std::optional<Bytes32> root;
};

// Names ordered byte by byte as unsigned values, a prefix first.
struct ByteOrder {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

using Book = std::map<std::string, Entry, ByteOrder>;

// RFC 3629: shortest forms, no surrogates, nothing past U+10FFFF, nothing cut off.
bool well_formed_utf8(std::string_view text);

// The book a version-1 plaintext holds; absent when it is not one. A later
// record of a name replaces an earlier one.
std::optional<Book> parse(std::span<const std::uint8_t> plain);

// The version-1 plaintext of `book`, records in name order. Every name must
// fit a record (at most 65535 bytes).
std::vector<std::uint8_t> write(const Book& book);

}  // namespace contacts_model
