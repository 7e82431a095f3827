#include "tarvine/contacts.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "tarvine/panic.hpp"

namespace tarvine_core::contacts {

namespace {

constexpr std::size_t MAX_NAME_LEN = 0xffff;
constexpr std::size_t KEY_LEN = 32;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// RFC 3629: shortest forms only, no surrogates, nothing above U+10FFFF, no
// sequence cut off by the end.
bool is_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Names are mostly ASCII: skip eight such bytes at a time.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t tail = 0;
    // Range of the first continuation byte; it is what rules out overlong
    // forms, surrogates and values past U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      tail = 1;
    } else if (b == 0xe0) {
      tail = 2, lo = 0xa0;
    } else if (b == 0xed) {
      tail = 2, hi = 0x9f;
    } else if (b >= 0xe1 && b <= 0xef) {
      tail = 2;
    } else if (b == 0xf0) {
      tail = 3, lo = 0x90;
    } else if (b == 0xf4) {
      tail = 3, hi = 0x8f;
    } else if (b >= 0xf1 && b <= 0xf3) {
      tail = 3;
    } else {
      return false;
    }
    if (n - i - 1 < tail) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= tail; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xbf) return false;
    }
    i += tail + 1;
  }
  return true;
}

}  // namespace

std::string debug_string(const PinCheck& check, bool pretty) {
  return std::visit(Overloaded{
                        [](const PinCheck::New&) { return std::string("New"); },
                        [](const PinCheck::Known&) { return std::string("Known"); },
                        [pretty](const PinCheck::Changed& c) {
                          std::string out =
                              pretty ? "Changed {\n    pinned: [\n" : "Changed { pinned: [";
                          for (std::size_t i = 0; i < c.pinned.size(); ++i) {
                            if (pretty) {
                              out += "        " + std::to_string(c.pinned[i]) + ",\n";
                            } else {
                              if (i > 0) out += ", ";
                              out += std::to_string(c.pinned[i]);
                            }
                          }
                          out += pretty ? "    ],\n}" : "] }";
                          return out;
                        },
                    },
                    check.value());
}

std::ostream& operator<<(std::ostream& out, const PinCheck& check) {
  return out << debug_string(check, false);
}

PinCheck Contacts::verify_or_pin(std::string_view name, const std::array<std::uint8_t, 32>& peer) {
  auto it = map.find(name);
  if (it == map.end()) {
    // Refused here, not when sealing: the stored form holds UTF-8 names
    // only, and a contact cannot be removed, so once pinned such a name
    // would make every later seal of the book fail.
    if (!is_utf8({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()})) {
      runtime::panic("contact name is not well-formed UTF-8; nothing was pinned");
    }
    map.emplace(std::string(name), Entry{peer, false, std::nullopt});
    return PinCheck::New{};
  }
  if (it->second.pubkey == peer) return PinCheck::Known{};
  return PinCheck::Changed{it->second.pubkey};
}

bool Contacts::Entry::operator==(const Entry& other) const {
  if (pubkey != other.pubkey || verified != other.verified) return false;
  if (root.has_value() != other.root.has_value()) return false;
  if (!root) return true;
  // Every byte is looked at whatever the others hold.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < KEY_LEN; ++i) diff = diff | ((*root)[i] ^ (*other.root)[i]);
  return diff == 0;
}

bool Contacts::establish_root(std::string_view name, std::array<std::uint8_t, 32> root) {
  auto it = map.find(name);
  if (it == map.end() || it->second.root.has_value()) return false;
  it->second.root = root;
  return true;
}

std::optional<std::array<std::uint8_t, 32>> Contacts::root(std::string_view name) const {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second.root;
}

std::vector<std::uint8_t> Contacts::to_encrypted(
    const std::array<std::uint8_t, 32>& storage_key) const {
  // Sized in full first: the plaintext is allocated once and never regrows.
  std::size_t size = 1;
  for (const auto& [name, e] : map) {
    if (name.size() > MAX_NAME_LEN) {
      runtime::panic("contact name of " + std::to_string(name.size()) +
                     " bytes does not fit the stored form (at most 65535 bytes)");
    }
    size += 2 + name.size() + KEY_LEN + 2 + (e.root ? KEY_LEN : 0);
  }

  // Written straight into the blob, between the room for the salt and the
  // tag, and encrypted there: a large book needs no second buffer.
  std::vector<std::uint8_t> blob(
      runtime::checked_add(size, crypto::AT_REST_SALT_LEN + crypto::AEAD_TAG_LEN));
  std::uint8_t* out = blob.data() + crypto::AT_REST_SALT_LEN;
  const auto put = [&out](const void* bytes, std::size_t n) {
    std::memcpy(out, bytes, n);
    out += n;
  };
  *out++ = CONTACTS_FORMAT_VERSION;
  for (const auto& [name, e] : map) {
    *out++ = static_cast<std::uint8_t>(name.size() >> 8);
    *out++ = static_cast<std::uint8_t>(name.size() & 0xff);
    put(name.data(), name.size());
    put(e.pubkey.data(), KEY_LEN);
    *out++ = e.verified ? 1 : 0;
    *out++ = e.root ? 1 : 0;
    if (e.root) put(e.root->data(), KEY_LEN);
  }
  return crypto::seal_at_rest_in_place(storage_key, CONTACTS_AT_REST_LABEL, std::move(blob));
}

std::optional<Contacts> Contacts::from_encrypted(const std::array<std::uint8_t, 32>& storage_key,
                                                 std::span<const std::uint8_t> blob) {
  const auto opened = crypto::open_at_rest(storage_key, CONTACTS_AT_REST_LABEL, blob);
  if (!opened) return std::nullopt;
  const std::span<const std::uint8_t> plain = *opened;
  const std::size_t len = plain.size();
  if (len == 0 || plain[0] != CONTACTS_FORMAT_VERSION) return std::nullopt;

  Contacts book;
  std::size_t i = 1;
  while (i < len) {
    if (i + 2 > len) return std::nullopt;
    const std::size_t nl = std::size_t{plain[i]} << 8 | plain[i + 1];
    i += 2;
    if (i + nl + KEY_LEN + 1 > len) return std::nullopt;
    const auto name_bytes = plain.subspan(i, nl);
    if (!is_utf8(name_bytes)) return std::nullopt;
    i += nl;

    Entry e{};
    std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(i), KEY_LEN, e.pubkey.begin());
    i += KEY_LEN;
    if (plain[i] > 1) return std::nullopt;
    e.verified = plain[i] == 1;
    i += 1;

    if (i + 1 > len) return std::nullopt;
    const std::uint8_t root_flag = plain[i];
    i += 1;
    if (root_flag == 1) {
      if (i + KEY_LEN > len) return std::nullopt;
      e.root.emplace();
      std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(i), KEY_LEN, e.root->begin());
      i += KEY_LEN;
    } else if (root_flag != 0) {
      return std::nullopt;
    }

    // Written books come in ascending order, so the end is the right hint;
    // a repeated name replaces the earlier entry.
    book.map.insert_or_assign(book.map.end(),
                              std::string(reinterpret_cast<const char*>(name_bytes.data()), nl), e);
  }
  return book;
}

}  // namespace tarvine_core::contacts
