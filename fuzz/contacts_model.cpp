/*
 * Parses and writes the version-1 contact-book plaintext. parse reads a version byte, then walks
 * records through a Cursor that hands out a span only when enough bytes remain. Each name passes a
 * UTF-8 check that decodes code points, and each flag byte must be exactly 0 or 1. write emits the
 * same layout from a Book in ByteOrder order.
 */
#include "fuzz/contacts_model.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace contacts_model {

namespace {

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  bool done() const { return rest_.empty(); }

  // The next `n` bytes, or absent (and nothing consumed) when fewer remain.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (rest_.size() < n) return std::nullopt;
    const auto head = rest_.first(n);
    rest_ = rest_.subspan(n);
    return head;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// Only 0 and 1 are flags; a byte such as 2 makes parse refuse the whole book.
std::optional<bool> flag(std::uint8_t byte) {
  if (byte == 0) return false;
  if (byte == 1) return true;
  return std::nullopt;
}

// Callers pass only the 32-byte spans from take(32), so out is filled exactly.
Bytes32 bytes32(std::span<const std::uint8_t> from) {
  Bytes32 out;
  std::copy(from.begin(), from.end(), out.begin());
  return out;
}

}  // namespace

bool ByteOrder::operator()(std::string_view a, std::string_view b) const {
  // memcmp compares as unsigned char.
  const std::size_t common = std::min(a.size(), b.size());
  // Skipping memcmp for a zero common length avoids passing empty data. On equal heads the shorter
  // string sorts first, so "ab" comes before "abc".
  const int head = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return head != 0 ? head < 0 : a.size() < b.size();
}

bool well_formed_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    char32_t cp;
    char32_t least;
    // Each lead byte sets the count of continuation bytes, its payload bits and the least code
    // point that form may encode.
    if (lead < 0x80) {
      extra = 0, cp = lead, least = 0;
    } else if ((lead & 0xe0) == 0xc0) {
      extra = 1, cp = lead & 0x1f, least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2, cp = lead & 0x0f, least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3, cp = lead & 0x07, least = 0x10000;
    } else {
      // Lone continuation bytes (0x80-0xbf) and 0xf8-0xff are never leads.
      return false;
    }
    // Here i < size, so this cannot underflow; it refuses a sequence cut off at the end.
    if (text.size() - i - 1 < extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3f);
    }
    // C0 80 decodes to 0, below 0x80, and is refused as overlong. ED A0 80 gives 0xD800, a
    // surrogate, and is refused. F4 90 80 80 gives 0x110000, which is too large.
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

std::optional<Book> parse(std::span<const std::uint8_t> plain) {
  Cursor in(plain);
  const auto version = in.take(1);
  // Refuses empty input, or any other version byte.
  if (!version || (*version)[0] != 0x01) return std::nullopt;
  Book book;
  while (!in.done()) {
    const auto length = in.take(2);
    if (!length) return std::nullopt;
    // The length is big-endian: bytes 01 2C give 300.
    const auto name = in.take(std::size_t{(*length)[0]} * 256 + (*length)[1]);
    const auto pubkey = in.take(32);
    const auto verified = in.take(1);
    const auto has_root = in.take(1);
    // A short read anywhere refuses the whole book.
    if (!name || !pubkey || !verified || !has_root) return std::nullopt;
    const std::string text(name->begin(), name->end());
    if (!well_formed_utf8(text)) return std::nullopt;

    Entry entry;
    entry.pubkey = bytes32(*pubkey);
    const auto v = flag((*verified)[0]);
    const auto r = flag((*has_root)[0]);
    if (!v || !r) return std::nullopt;
    entry.verified = *v;
    if (*r) {
      const auto root = in.take(32);
      if (!root) return std::nullopt;
      entry.root = bytes32(*root);
    }
    // Assigning by name lets a later record of the same name replace the earlier one.
    book[text] = entry;
  }
  return book;
}

std::vector<std::uint8_t> write(const Book& book) {
  std::vector<std::uint8_t> out{0x01};
  for (const auto& [name, entry] : book) {
    // The length field is two bytes, so a longer name cannot be written.
    if (name.size() > 0xffff) std::abort();
    out.push_back(static_cast<std::uint8_t>(name.size() / 256));
    out.push_back(static_cast<std::uint8_t>(name.size() % 256));
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), entry.pubkey.begin(), entry.pubkey.end());
    out.push_back(entry.verified ? 1 : 0);
    out.push_back(entry.root ? 1 : 0);
    if (entry.root) out.insert(out.end(), entry.root->begin(), entry.root->end());
  }
  return out;
}

}  // namespace contacts_model
