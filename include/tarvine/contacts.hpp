// The contact book: trust-on-first-use pinning of each peer's public key, a
// pairwise root recorded at most once per contact, and the book's sealed form.
//
//   auto book = Contacts::new_();            // `new` is a keyword: spelled `new_`
//   if (book.verify_or_pin("alice", peer) == PinCheck::New{}) book.establish_root("alice", r);
//   auto blob = book.to_encrypted(storage_key);
//   std::optional<Contacts> back = Contacts::from_encrypted(storage_key, blob);
//
// The first key presented for a name stays pinned for the life of the book: a
// different key later is answered with PinCheck::Changed carrying the pinned
// one, and never replaces it. Names are UTF-8 text compared as raw unsigned
// bytes (no case folding, no normalisation). verify_or_pin raises
// runtime::Panic for a new name that is not well-formed UTF-8, before
// anything is pinned: the stored form holds only UTF-8 names, so such a
// contact would make the whole sealed book unreadable. Otherwise no operation
// on the in-memory book can fail. The book, its serialisation and its roots
// are ordinary memory: nothing here is wiped.
//
// Stored form: CONTACTS_FORMAT_VERSION, then one record per contact in name
// order (16-bit big-endian name length, name, pubkey, verified byte, root flag,
// root if the flag is 1), sealed with crypto::seal_at_rest under
// CONTACTS_AT_REST_LABEL. from_encrypted answers a whole book or nothing.
//
// A record holds at most 65535 name bytes. to_encrypted refuses a book with a
// longer name by raising runtime::Panic (the message gives the name's length)
// rather than write a blob that could never be read back.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tarvine/crypto.hpp"

namespace tarvine_core::contacts {

inline constexpr std::uint8_t CONTACTS_FORMAT_VERSION = 0x01;
inline constexpr std::array<std::uint8_t, 27> CONTACTS_AT_REST_LABEL =
    crypto::ascii("tarvine/contacts-at-rest/v1");

// The answer of Contacts::verify_or_pin. Each variant converts implicitly, so
// `check == PinCheck::Changed{pinned}` reads as written.
class PinCheck {
 public:
  // The name had no entry; the presented key is pinned now.
  struct New {
    friend bool operator==(const New&, const New&) = default;
  };
  // The presented key is the pinned one.
  struct Known {
    friend bool operator==(const Known&, const Known&) = default;
  };
  // The presented key differs; `pinned` is the key pinned for the name.
  struct Changed {
    std::array<std::uint8_t, 32> pinned;
    friend bool operator==(const Changed&, const Changed&) = default;
  };

  PinCheck(New v) : value_(v) {}
  PinCheck(Known v) : value_(v) {}
  PinCheck(Changed v) : value_(v) {}

  const std::variant<New, Known, Changed>& value() const { return value_; }

  friend bool operator==(const PinCheck&, const PinCheck&) = default;

 private:
  std::variant<New, Known, Changed> value_;
};

// The printed form: "New", "Known", or plain "Changed { pinned: [0, 1, ...] }";
// pretty puts "Changed {", the field and each byte on lines of their own.
std::string debug_string(const PinCheck& check, bool pretty);
// The plain printed form (what a failed equality check shows).
std::ostream& operator<<(std::ostream& out, const PinCheck& check);

class Contacts {
 public:
  // The empty book; the same value as new_().
  Contacts() = default;
  [[nodiscard]] static Contacts new_() { return Contacts(); }

  Contacts(const Contacts&) = default;
  Contacts& operator=(const Contacts&) = default;
  Contacts(Contacts&&) noexcept = default;
  // A book moved onto itself (through an alias) stays whole: a pin lost would
  // let the next key for that name through as New.
  Contacts& operator=(Contacts&& other) noexcept {
    if (this != &other) map = std::move(other.map);
    return *this;
  }
  ~Contacts() = default;

  // Pins `peer` under `name` when the name has no entry yet (New); otherwise
  // compares it with the pinned key (Known or Changed) and changes nothing.
  // Raises runtime::Panic, changing nothing, when a new name is not
  // well-formed UTF-8 (the message never shows the name).
  [[nodiscard]] PinCheck verify_or_pin(std::string_view name,
                                       const std::array<std::uint8_t, 32>& peer);

  // Records the pairwise root of an existing contact that has none yet.
  // False, with the book unchanged, for an unknown name or a recorded root.
  [[nodiscard]] bool establish_root(std::string_view name, std::array<std::uint8_t, 32> root);

  // A copy of the contact's root; absent for an unknown name or no root.
  [[nodiscard]] std::optional<std::array<std::uint8_t, 32>> root(std::string_view name) const;

  // The book sealed under `storage_key`. Raises runtime::Panic for a name
  // longer than 65535 bytes, and as seal_at_rest does.
  [[nodiscard]] std::vector<std::uint8_t> to_encrypted(
      const std::array<std::uint8_t, 32>& storage_key) const;

  // The book sealed in `blob`; absent when the blob does not open under
  // `storage_key` or its plaintext is not a well-formed version-1 book.
  // Records may come in any order; a later record replaces an earlier one of
  // the same name.
  // Raises runtime::Panic only when OpenSSL fails, as open_at_rest does.
  [[nodiscard]] static std::optional<Contacts> from_encrypted(
      const std::array<std::uint8_t, 32>& storage_key, std::span<const std::uint8_t> blob);

  // Same names with the same keys, flags and roots. Roots are secret and
  // are compared in constant time; names, keys and flags are not.
  friend bool operator==(const Contacts&, const Contacts&) = default;

 private:
  struct Entry {
    std::array<std::uint8_t, 32> pubkey;
    bool verified;
    std::optional<std::array<std::uint8_t, 32>> root;
    bool operator==(const Entry& other) const;
  };

  // std::string orders by unsigned bytes; std::less<> finds a string_view
  // without copying it.
  std::map<std::string, Entry, std::less<>> map;
};

}  // namespace tarvine_core::contacts
