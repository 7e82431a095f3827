/*
 * Tests the contact book at two levels: first in memory, where each name moves from no entry to a
 * pinned key and then to a pinned key with one root, and then in its sealed form. For the sealed
 * form, `Plain` builds plaintexts byte by byte. `seal` encrypts them under `storage_key` with the
 * contacts label, and `read` passes them through the real `Contacts::from_encrypted`. `written`
 * goes the other way: it opens a book's own blob, so tests can compare exact plaintext bytes.
 * Shared keys and helpers are file-level constants, so the tests can run in any order.
 */
#include "tarvine/contacts.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/tests/unit/test_support.hpp"
#include "tarvine/crypto.hpp"
#include "tarvine/panic.hpp"

namespace {

using tarvine_core::contacts::Contacts;
using tarvine_core::contacts::CONTACTS_AT_REST_LABEL;
using tarvine_core::contacts::debug_string;
using tarvine_core::contacts::PinCheck;
using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 32>;
using test_support::filled;

// Shared key fixtures. k1 is the key pinned first in most tests, and k2 is a near miss that must
// still count as a different key.
const Key k1 = filled(0x11);
const Key k2 = [] {
  Key k = k1;
  k[31] ^= 1;  // differs from k1 in the last byte only
  return k;
}();
// Roots are distinct byte values, so a test can tell which root was kept. r1 is 32 bytes of 0x21,
// which is why the expected plaintext below writes a root byte of 0x21.
const Key r1 = filled(0x21);
const Key r2 = filled(0x22);
// Every sealed blob in the at-rest section uses this one key, through `seal`, `read` and
// `written`.
const Key storage_key = filled(0x5a);

// ---------------------------------------------------------------------------
// The in-memory book

enum class State { NoEntry, Pinned, PinnedWithRoot };

// Builds a book in the given state for the name "alice": empty, pinned to k1, or pinned to k1 with
// root r1. The pin comes before the root because `establish_root` is refused when the name has no
// pin.
Contacts book_in(State state) {
  Contacts c = Contacts::new_();
  if (state != State::NoEntry) (void)c.verify_or_pin("alice", k1);
  if (state == State::PinnedWithRoot) (void)c.establish_root("alice", r1);
  return c;
}

// Observed from outside, on a copy so that looking does not pin.
State state_of(const Contacts& c) {
  // A root can only exist on a pinned name, so a present root settles the state on its own.
  if (c.root("alice")) return State::PinnedWithRoot;
  // Probing calls `verify_or_pin`, which would pin "alice" in an empty book; the copy keeps the
  // caller's book unchanged.
  Contacts probe = c;
  // New means no entry existed. Known and Changed both mean a pin was there, and probing with k1
  // answers Known for a k1 pin.
  return probe.verify_or_pin("alice", k1) == PinCheck::New{} ? State::NoEntry : State::Pinned;
}

// An empty book has no root for any name. Setting a root needs a pin first, and a refused root
// leaves the book equal to an empty one.
TEST(Contacts, NewAndDefaultAreTheSameEmptyBook) {
  EXPECT_EQ(Contacts::new_(), Contacts{});
  Contacts c;
  EXPECT_EQ(c.root(""), std::nullopt);
  EXPECT_FALSE(c.establish_root("alice", r1));
  EXPECT_EQ(c, Contacts{});  // a refused root adds no entry
  EXPECT_EQ(c.verify_or_pin("alice", k1), PinCheck::New{});
}

// Each of the 3 states is crossed with each of the 3 operations, giving 9 cases. Each case checks
// the answer, the state reached, and which root, if any, survives.
TEST(Contacts, EveryOperationInEveryStateOfOneName) {
  enum class Op { PinSameKey, PinOtherKey, EstablishRoot };
  struct Case {
    State from;
    Op op;
    std::optional<PinCheck> answer;  // for the two pins
    bool established;                // for establish_root
    State to;
  };
  // From NoEntry, pinning either key answers New because there is nothing to compare against. From
  // a pinned state, a mismatch answers Changed carrying the old pin k1 and does not replace it.
  const Case cases[] = {
      {State::NoEntry, Op::PinSameKey, PinCheck::New{}, false, State::Pinned},
      {State::NoEntry, Op::PinOtherKey, PinCheck::New{}, false, State::Pinned},
      {State::NoEntry, Op::EstablishRoot, std::nullopt, false, State::NoEntry},
      {State::Pinned, Op::PinSameKey, PinCheck::Known{}, false, State::Pinned},
      {State::Pinned, Op::PinOtherKey, PinCheck::Changed{k1}, false, State::Pinned},
      {State::Pinned, Op::EstablishRoot, std::nullopt, true, State::PinnedWithRoot},
      {State::PinnedWithRoot, Op::PinSameKey, PinCheck::Known{}, false, State::PinnedWithRoot},
      {State::PinnedWithRoot, Op::PinOtherKey, PinCheck::Changed{k1}, false, State::PinnedWithRoot},
      {State::PinnedWithRoot, Op::EstablishRoot, std::nullopt, false, State::PinnedWithRoot},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "from state " << static_cast<int>(tc.from) << ", op "
                                    << static_cast<int>(tc.op));
    Contacts c = book_in(tc.from);
    switch (tc.op) {
      case Op::PinSameKey:
        // `answer` is only set for the two pin operations, so it is dereferenced only in those
        // branches.
        EXPECT_EQ(c.verify_or_pin("alice", k1), *tc.answer);
        break;
      case Op::PinOtherKey:
        EXPECT_EQ(c.verify_or_pin("alice", k2), *tc.answer);
        break;
      case Op::EstablishRoot:
        // r2 is used here, not r1, so the expected root shows whether this call or `book_in`
        // recorded it.
        EXPECT_EQ(c.establish_root("alice", r2), tc.established);
        break;
    }
    EXPECT_EQ(state_of(c), tc.to);
    // The root is the one recorded first, or none at all.
    const std::optional<Key> want_root = tc.to == State::PinnedWithRoot
                                             ? std::optional<Key>(tc.established ? r2 : r1)
                                             : std::nullopt;
    // Example: from PinnedWithRoot, establishing r2 is refused, so the root stays r1. From Pinned
    // it succeeds, so the root becomes r2.
    EXPECT_EQ(c.root("alice"), want_root);
  }
}

// A mismatch never moves the pin. After a Changed answer for k2, k1 is still Known and k2 still
// answers Changed{k1}, however often it is retried.
TEST(Contacts, FirstKeyStaysPinned) {
  Contacts c;
  const struct {
    const Key& key;
    PinCheck answer;
  } steps[] = {
      {k1, PinCheck::New{}},   {k1, PinCheck::Known{}},     {k2, PinCheck::Changed{k1}},
      {k1, PinCheck::Known{}}, {k2, PinCheck::Changed{k1}}, {k2, PinCheck::Changed{k1}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.verify_or_pin("bob", steps[i].key), steps[i].answer);
  }
}

// A book moved onto itself, through an alias as generic code does, keeps
// every pin and root: a pin lost would let a changed key in as New.
TEST(Contacts, BookMovedOntoItselfKeepsEveryPin) {
  Contacts book;
  const auto name = [](int i) { return "contact-" + std::to_string(i); };
  const auto pinned = [](int i) { return filled(static_cast<std::uint8_t>(i)); };
  for (int i = 0; i < 20; ++i) {
    // Each of the 20 names gets its own pin, filled(i), so any pin lost or swapped would show up
    // below.
    ASSERT_EQ(book.verify_or_pin(name(i), pinned(i)), PinCheck::New{});
    ASSERT_TRUE(book.establish_root(name(i), r1));
  }
  const Contacts before = book;
  Contacts& alias = book;
  // Self-move assignment through a reference. The book must come out equal to the copy taken just
  // before.
  book = std::move(alias);
  EXPECT_EQ(book, before);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    // k2 differs from every filled(i): even for i = 17, which equals k1, it differs in the last
    // byte. So each name must answer Changed with its own old pin.
    EXPECT_EQ(book.verify_or_pin(name(i), k2), PinCheck::Changed{pinned(i)});
    EXPECT_EQ(book.root(name(i)), r1);
  }
}

TEST(Contacts, NamesAreExactByteStrings) {
  // Case, a longer name that begins with another, the empty name, and a name
  // with a NUL byte: all distinct contacts.
  const std::string_view names[] = {"alice", "Alice", "alice2", "", std::string_view("al\0ce", 5),
                                    "al"};
  Contacts c;
  // Each name is pinned to a different key, filled(i). If two names shared an entry, the second
  // pin would answer Known or Changed instead of New.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(c.verify_or_pin(names[i], filled(static_cast<std::uint8_t>(i))), PinCheck::New{})
        << i;
  }
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const Key own = filled(static_cast<std::uint8_t>(i));
    // Every name still answers with its own key: Known for that key, and Changed{own} for the
    // foreign key 0xee.
    EXPECT_EQ(c.verify_or_pin(names[i], own), PinCheck::Known{}) << i;
    EXPECT_EQ(c.verify_or_pin(names[i], filled(0xee)), PinCheck::Changed{own}) << i;
  }
  EXPECT_TRUE(c.establish_root("alice", r1));
  // Only the exact bytes "alice" received the root; none of the similar names shares it.
  for (std::string_view other : {"Alice", "alice2", "", "al"}) {
    EXPECT_EQ(c.root(other), std::nullopt) << other;
  }
}

// A name that is not UTF-8 could be pinned but never stored: the whole
// sealed book would stop reading back. It is refused before anything changes.
TEST(Contacts, NameThatIsNotUtf8IsRefusedBeforeAnythingIsPinned) {
  const std::string_view refused[] = {
      "\xff",              // never a UTF-8 byte
      "bob\xc0\x80",       // overlong NUL
      "\xed\xa0\x80",      // encoded surrogate U+D800
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "caf\xc3",           // cut off at the end
      "\x80tail",          // lone continuation byte
  };
  Contacts c;
  (void)c.verify_or_pin("alice", k1);
  (void)c.establish_root("alice", r1);
  const Contacts before = c;
  for (std::string_view name : refused) {
    // `panic_of` runs the call and returns the `runtime::Panic` it raised.
    const runtime::Panic p = test_support::panic_of([&] { (void)c.verify_or_pin(name, k2); });
    EXPECT_EQ(p.message(), "contact name is not well-formed UTF-8; nothing was pinned");
    // The panic's source location must point into the contacts implementation, not into this test.
    EXPECT_STREQ(p.location().file_name(), "core/src/contacts.cpp");
    // The book is unchanged after the panic, and the name has no pin, so `establish_root` for it
    // fails and no root exists.
    EXPECT_EQ(c, before);
    EXPECT_FALSE(c.establish_root(name, r2));
    EXPECT_EQ(c.root(name), std::nullopt);
  }
  // After the refusals the book still seals and reads back equal to its earlier copy.
  EXPECT_EQ(Contacts::from_encrypted(storage_key, c.to_encrypted(storage_key)), before);

  // The edges of UTF-8 stay ordinary names, and the book still reads back.
  const std::string_view accepted[] = {
      std::string_view("\0", 1), "\x7f", "\xc2\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80",
      "\xf4\x8f\xbf\xbf"};
  // Each boundary name is a fresh contact, answering New, and then holds its pin, answering Known.
  for (std::string_view name : accepted) {
    EXPECT_EQ(c.verify_or_pin(name, k2), PinCheck::New{});
    EXPECT_EQ(c.verify_or_pin(name, k2), PinCheck::Known{});
  }
  EXPECT_EQ(Contacts::from_encrypted(storage_key, c.to_encrypted(storage_key)), c);
}

// A second root is refused even when it is byte-for-byte the first one, and the first root stays
// in place.
TEST(Contacts, SecondRootIsRefusedEqualOrNot) {
  for (const Key& second : {r1, r2}) {
    Contacts c;
    (void)c.verify_or_pin("alice", k1);
    EXPECT_EQ(c.root("alice"), std::nullopt);
    EXPECT_TRUE(c.establish_root("alice", r1));
    EXPECT_FALSE(c.establish_root("alice", second));
    EXPECT_EQ(c.root("alice"), r1);
  }
}

TEST(Contacts, BooksDifferingInOneRootByteOrTheRootsPresenceAreUnequal) {
  Contacts with_root;
  (void)with_root.verify_or_pin("alice", k1);
  Contacts without_root = with_root;
  (void)with_root.establish_root("alice", r1);
  // Flipping the high bit of the root at the first, a middle and the last byte must each make the
  // books unequal, so equality compares the whole root.
  for (std::size_t i : {0u, 17u, 31u}) {
    Key other = r1;
    other[i] ^= 0x80;
    Contacts differing = without_root;
    (void)differing.establish_root("alice", other);
    EXPECT_NE(differing, with_root) << i;
  }
  Contacts same = without_root;
  (void)same.establish_root("alice", r1);
  EXPECT_EQ(same, with_root);
  // Having a root versus not having one is checked for inequality in both argument orders.
  EXPECT_NE(without_root, with_root);
  EXPECT_NE(with_root, without_root);
}

// A 4 by 4 matrix: every variant is equal only to itself. Changed{k1} and Changed{k2} differ
// because of their key.
TEST(PinCheck, EqualityAcrossVariants) {
  const PinCheck values[] = {PinCheck::New{}, PinCheck::Known{}, PinCheck::Changed{k1},
                             PinCheck::Changed{k2}};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    for (std::size_t j = 0; j < std::size(values); ++j) {
      EXPECT_EQ(values[i] == values[j], i == j) << i << " == " << j;
      EXPECT_EQ(values[i] != values[j], i != j) << i << " != " << j;
    }
  }
  // Equal by content, not by identity.
  EXPECT_EQ(PinCheck(PinCheck::Changed{k1}), PinCheck::Changed{filled(0x11)});
}

TEST(PinCheck, PrintedForms) {
  Key pinned{};
  // The bytes are i*8 for i from 0 to 31, which gives 0 up to 248. The last byte is then set to
  // 255.
  for (std::size_t i = 0; i < pinned.size(); ++i) pinned[i] = static_cast<std::uint8_t>(i * 8);
  pinned[31] = 255;  // with pinned[0] = 0: both ends of the byte range
  const PinCheck changed = PinCheck::Changed{pinned};

  // New and Known print the same in the plain and pretty forms.
  EXPECT_EQ(debug_string(PinCheck::New{}, false), "New");
  EXPECT_EQ(debug_string(PinCheck::New{}, true), "New");
  EXPECT_EQ(debug_string(PinCheck::Known{}, false), "Known");
  EXPECT_EQ(debug_string(PinCheck::Known{}, true), "Known");

  const std::string plain =
      "Changed { pinned: [0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120, 128, "
      "136, 144, 152, 160, 168, 176, 184, 192, 200, 208, 216, 224, 232, 240, 255] }";
  // The plain form is one line listing the 32 decimal bytes. `operator<<` prints that same form,
  // as the streamed check shows.
  EXPECT_EQ(debug_string(changed, false), plain);
  std::ostringstream streamed;
  streamed << changed << '|' << PinCheck(PinCheck::New{}) << '|' << PinCheck(PinCheck::Known{});
  EXPECT_EQ(streamed.str(), plain + "|New|Known");

  const std::string pretty = R"(Changed {
    pinned: [
        0,
        8,
        16,
        24,
        32,
        40,
        48,
        56,
        64,
        72,
        80,
        88,
        96,
        104,
        112,
        120,
        128,
        136,
        144,
        152,
        160,
        168,
        176,
        184,
        192,
        200,
        208,
        216,
        224,
        232,
        240,
        255,
    ],
})";
  // The pretty form puts each byte on its own line with a trailing comma, indented 8 spaces,
  // inside a block indented 4.
  EXPECT_EQ(debug_string(changed, true), pretty);
}

// ---------------------------------------------------------------------------
// The sealed form

// A contact-book plaintext, record by record.
struct Plain {
  // A one-byte vector holding 1: the format version byte that every plaintext starts with.
  Bytes bytes{1};

  // Overwrites the version byte, so tests can build plaintexts with an unsupported version.
  Plain& version(std::uint8_t v) {
    bytes[0] = v;
    return *this;
  }
  // Appends one record: a 2-byte name length, the name, 32 key bytes, the verified byte, a root
  // flag of 0 or 1, and then 32 root bytes only when the flag is 1.
  Plain& record(std::string_view name, std::uint8_t key, std::uint8_t verified = 0,
                std::optional<std::uint8_t> root = std::nullopt) {
    // The length goes high byte first. For example, 5 is written as 0x00 0x05, and 65535 as 0xff
    // 0xff.
    bytes.push_back(static_cast<std::uint8_t>(name.size() >> 8));
    bytes.push_back(static_cast<std::uint8_t>(name.size() & 0xff));
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.insert(bytes.end(), 32, key);
    bytes.push_back(verified);
    bytes.push_back(root ? 1 : 0);
    if (root) bytes.insert(bytes.end(), 32, *root);
    return *this;
  }
  // `raw` and `repeat` append arbitrary bytes, so tests can build records that `record` would
  // never produce.
  Plain& raw(std::initializer_list<std::uint8_t> more) {
    bytes.insert(bytes.end(), more);
    return *this;
  }
  Plain& repeat(std::size_t count, std::uint8_t value) {
    bytes.insert(bytes.end(), count, value);
    return *this;
  }
};

// Seals with the contacts label, so `from_encrypted` opens the result.
Bytes seal(std::span<const std::uint8_t> plaintext) {
  return tarvine_core::crypto::seal_at_rest(storage_key, CONTACTS_AT_REST_LABEL, plaintext);
}

// Feeds a handcrafted plaintext through the real reader, so parser checks go through the same path
// as stored books.
std::optional<Contacts> read(std::span<const std::uint8_t> plaintext) {
  return Contacts::from_encrypted(storage_key, seal(plaintext));
}

// The plaintext that a book writes, taken back out of its sealed blob.
Bytes written(const Contacts& c) {
  // Opens the book's own blob with the same key and label to recover the exact plaintext it wrote.
  const Bytes blob = c.to_encrypted(storage_key);
  auto plaintext = tarvine_core::crypto::open_at_rest(storage_key, CONTACTS_AT_REST_LABEL, blob);
  // Throws instead of returning something empty, so a book that fails to open cannot match an
  // expected plaintext by accident.
  if (!plaintext) throw runtime::Panic("a written book does not open");
  // Sealing adds exactly 32 bytes to the plaintext.
  EXPECT_EQ(blob.size(), plaintext->size() + 32);
  return *plaintext;
}

// Pins "alice" to 32 bytes of 0xa1 and, when asked, gives her a root of 32 bytes of 0xa2.
Contacts alice_book(bool with_root) {
  Contacts c;
  (void)c.verify_or_pin("alice", filled(0xa1));
  if (with_root) (void)c.establish_root("alice", filled(0xa2));
  return c;
}

TEST(ContactsAtRest, Label) {
  EXPECT_EQ(std::string(CONTACTS_AT_REST_LABEL.begin(), CONTACTS_AT_REST_LABEL.end()),
            "tarvine/contacts-at-rest/v1");
  EXPECT_EQ(tarvine_core::contacts::CONTACTS_FORMAT_VERSION, 1);
}

// 33 = the single version byte + 32 bytes of sealing overhead.
TEST(ContactsAtRest, EmptyBook) {
  const Bytes blob = Contacts{}.to_encrypted(storage_key);
  EXPECT_EQ(blob.size(), 33u);
  EXPECT_EQ(written(Contacts{}), Bytes{1});
  EXPECT_EQ(Contacts::from_encrypted(storage_key, blob), Contacts{});
}

TEST(ContactsAtRest, AliceBookLayout) {
  for (bool with_root : {true, false}) {
    SCOPED_TRACE(with_root);
    const Contacts book = alice_book(with_root);
    Bytes want = {0x01, 0x00, 0x05, 'a', 'l', 'i', 'c', 'e'};
    want.insert(want.end(), 32, 0xa1);
    want.push_back(0x00);
    want.push_back(with_root ? 0x01 : 0x00);
    if (with_root) want.insert(want.end(), 32, 0xa2);
    // 74 = 1 version + 2 length + 5 name + 32 key + 1 verified + 1 flag + 32 root. Without the
    // root it is 42. Each blob is 32 bytes larger than its plaintext.
    EXPECT_EQ(want.size(), with_root ? 74u : 42u);

    EXPECT_EQ(written(book), want);
    const Bytes blob = book.to_encrypted(storage_key);
    EXPECT_EQ(blob.size(), with_root ? 106u : 74u);
    const auto back = Contacts::from_encrypted(storage_key, blob);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, book);
    EXPECT_EQ(back->root("alice"), book.root("alice"));
  }
}

TEST(ContactsAtRest, WritesInUnsignedByteOrderAndRoundTrips) {
  // Uppercase before lowercase, a prefix before its extensions, the empty name
  // first and bytes from 0x80 up after all of ASCII.
  Contacts c;
  // Keys are filled(i) by position here, so "b" gets 0, "\xc3\xa9" gets 1, and so on up to "\x7f",
  // which gets 6. The same numbers appear in `want`.
  const std::string_view given[] = {"b", "\xc3\xa9", "ab", "a", "B", "", "\x7f"};
  for (std::size_t i = 0; i < std::size(given); ++i) {
    (void)c.verify_or_pin(given[i], filled(static_cast<std::uint8_t>(i)));
  }
  (void)c.establish_root("ab", r1);
  // The expected order is by unsigned byte: "" (empty), then 0x42, 0x61, 0x61 0x62, 0x62, 0x7f,
  // and finally 0xc3. A signed comparison would put 0xc3 first.
  const Bytes want = Plain{}
                         .record("", 5)
                         .record("B", 4)
                         .record("a", 3)
                         .record("ab", 2, 0, 0x21)
                         .record("b", 0)
                         .record("\x7f", 6)
                         .record("\xc3\xa9", 1)
                         .bytes;
  EXPECT_EQ(written(c), want);

  // Reading the written bytes and writing them again gives identical bytes.
  const auto back = read(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
  EXPECT_EQ(written(*back), want);
}

// Plaintexts that read back, each with the plaintext its book writes.
TEST(ContactsAtRest, ReaderAccepts) {
  // The reader accepts records in any order and repeated names. The writer puts them back in
  // sorted order, with one record per name.
  const struct {
    const char* what;
    Bytes plaintext;
    Bytes rewritten;
  } cases[] = {
      {"version byte alone", Plain{}.bytes, Plain{}.bytes},
      {"empty name", Plain{}.record("", 7).bytes, Plain{}.record("", 7).bytes},
      {"verified true", Plain{}.record("v", 7, 1).bytes, Plain{}.record("v", 7, 1).bytes},
      {"descending order", Plain{}.record("c", 3).record("b", 2, 1, 9).record("a", 1).bytes,
       Plain{}.record("a", 1).record("b", 2, 1, 9).record("c", 3).bytes},
      {"repeated name: later wins",
       Plain{}.record("x", 1, 0).record("y", 5).record("x", 2, 1, 8).bytes,
       Plain{}.record("x", 2, 1, 8).record("y", 5).bytes},
      {"repeated name: root-less later record over a rooted one",
       Plain{}.record("x", 1, 1, 8).record("x", 2, 0).bytes, Plain{}.record("x", 2, 0).bytes},
      {"name with a NUL byte", Plain{}.record(std::string_view("a\0b", 3), 1).bytes,
       Plain{}.record(std::string_view("a\0b", 3), 1).bytes},
      {"longest name", Plain{}.record(std::string(65535, 'n'), 1, 0, 2).bytes,
       Plain{}.record(std::string(65535, 'n'), 1, 0, 2).bytes},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const auto book = read(tc.plaintext);
    ASSERT_TRUE(book);
    EXPECT_EQ(written(*book), tc.rewritten);
  }
}

// Any single bad field rejects the whole plaintext, even after a valid record.
TEST(ContactsAtRest, ReaderRefuses) {
  // Rejection happens at the first unreadable field, whether that is the version, a length, a flag
  // or a short tail.
  const Bytes good_record = Plain{}.record("ok", 1, 0, 2).bytes;
  const struct {
    const char* what;
    Bytes plaintext;
  } cases[] = {
      {"empty plaintext", {}},
      {"version 0", Plain{}.version(0).record("ok", 1).bytes},
      {"version 2", Plain{}.version(2).record("ok", 1).bytes},
      {"version 2 alone", Plain{}.version(2).bytes},
      {"lone length byte", Plain{}.raw({0x00}).bytes},
      {"name length past the end", Plain{}.raw({0x01, 0xff, 0xff}).repeat(100, 'a').bytes},
      {"verified 02", Plain{}.record("a", 1, 2).bytes},
      {"verified ff", Plain{}.record("a", 1, 0xff).bytes},
      {"root flag 02", Plain{}.raw({0, 1, 'a'}).repeat(32, 1).raw({0, 2}).repeat(32, 2).bytes},
      {"root flag ff", Plain{}.raw({0, 1, 'a'}).repeat(32, 1).raw({0, 0xff}).bytes},
      {"root flag 01, 31 root bytes",
       Plain{}.raw({0, 1, 'a'}).repeat(32, 1).raw({0, 1}).repeat(31, 2).bytes},
      {"root flag missing", Plain{}.raw({0, 1, 'a'}).repeat(32, 1).raw({0}).bytes},
      {"bad record after a good one", Plain{}.record("a", 1).record("b", 1, 3).bytes},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(read(tc.plaintext), std::nullopt);
  }
}

TEST(ContactsAtRest, ReaderRefusesIllFormedUtf8Names) {
  const std::string_view bad[] = {
      "\xff",  // never a UTF-8 byte
      "\xfe",
      "\x80",  // continuation byte without a lead
      "a\xbf",
      "\xc0\x80",          // overlong U+0000
      "\xc1\xbf",          // overlong U+007F
      "\xe0\x80\x80",      // overlong 3-byte
      "\xe0\x9f\xbf",      // overlong U+07FF
      "\xf0\x8f\xbf\xbf",  // overlong U+FFFF
      "\xed\xa0\x80",      // surrogate U+D800
      "\xed\xbf\xbf",      // surrogate U+DFFF
      "\xf4\x90\x80\x80",  // U+110000
      "\xf5\x80\x80\x80",
      "\xf8\x88\x80\x80\x80",
      "\xe2\x82",       // cut 3-byte sequence
      "x\xf0\x9f\x98",  // cut 4-byte sequence at the end of the name
      "\xc3",
      "\xc3(",  // lead followed by a non-continuation
      "\xe2(\xa1",
      "\xe2\x82(",  // bad last continuation byte
      "\xf0\x9f\x98(",
      "abcdefgh\xed\xa0\x80",  // after a run of ASCII bytes
      "0123456789abcdef\xc0\x80",
  };
  for (std::string_view name : bad) {
    // Key bytes of 0x88 would complete a cut sequence if the check ran past the name.
    const Bytes plaintext = Plain{}.record(name, 0x88).bytes;
    EXPECT_EQ(read(plaintext), std::nullopt) << testing::PrintToString(std::string(name));
  }
  // A stray byte anywhere in an otherwise ASCII name, whatever its alignment.
  for (std::size_t at = 0; at < 17; ++at) {
    std::string name = "abcdefghijklmnopq";
    name[at] = '\x80';
    EXPECT_EQ(read(Plain{}.record(name, 0x88).bytes), std::nullopt) << "at " << at;
  }

  const std::string_view good[] = {
      std::string_view("\0", 1),  // U+0000
      "\x7f",
      "\xc2\x80",          // U+0080
      "\xdf\xbf",          // U+07FF
      "\xe0\xa0\x80",      // U+0800
      "\xed\x9f\xbf",      // U+D7FF
      "\xee\x80\x80",      // U+E000
      "\xef\xbf\xbf",      // U+FFFF
      "\xf0\x90\x80\x80",  // U+10000
      "\xf4\x8f\xbf\xbf",  // U+10FFFF
      "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
      "abcdefgh\xc3\xa9ijklmnop",
  };
  // Valid names, including the boundary code points, read back and are written out byte for byte
  // unchanged.
  for (std::string_view name : good) {
    const Bytes plaintext = Plain{}.record(name, 1).bytes;
    const auto book = read(plaintext);
    ASSERT_TRUE(book) << testing::PrintToString(std::string(name));
    EXPECT_EQ(written(*book), plaintext);
  }
}

TEST(ContactsAtRest, EveryCutAndEveryTrailingTail) {
  // `one` is 74 bytes. `two` adds 2 + 6 + 32 + 1 + 1 = 42 bytes, for 116 in total.
  const Plain one = Plain{}.record("first", 1, 0, 2);
  const Plain two = Plain{one}.record("second", 3, 1);
  const auto book_of_one = read(one.bytes);
  ASSERT_TRUE(book_of_one);

  // Every proper prefix of the two records: only the cut between them reads.
  for (std::size_t len = 1; len < two.bytes.size(); ++len) {
    const Bytes cut(two.bytes.begin(), two.bytes.begin() + static_cast<std::ptrdiff_t>(len));
    const auto book = read(cut);
    // Length 1 is the version byte alone, which gives an empty book. Length 74 ends exactly after
    // the first record.
    if (len == 1) {
      EXPECT_EQ(book, Contacts{});
    } else if (len == one.bytes.size()) {
      EXPECT_EQ(book, book_of_one);
    } else {
      EXPECT_EQ(book, std::nullopt) << "cut at " << len;
    }
  }

  // 1 to 35 bytes after a complete record never form one; 36 can.
  for (std::size_t tail = 1; tail <= 35; ++tail) {
    EXPECT_EQ(read(Plain{one}.repeat(tail, 0).bytes), std::nullopt) << tail;
  }
  const auto with_36 = read(Plain{one}.repeat(36, 0).bytes);
  ASSERT_TRUE(with_36);
  // The 36 zero bytes read as a record for the empty name with key bytes of 0. That record sorts
  // before "first" when written.
  EXPECT_EQ(written(*with_36), Plain{}.record("", 0).record("first", 1, 0, 2).bytes);
}

TEST(ContactsAtRest, BlobsThatDoNotOpen) {
  const Contacts book = alice_book(true);
  const Bytes blob = book.to_encrypted(storage_key);

  // A key that differs only in its value (0x5b instead of 0x5a) does not open the blob.
  EXPECT_EQ(Contacts::from_encrypted(filled(0x5b), blob), std::nullopt);

  const auto identity_label = tarvine_core::crypto::ascii("tarvine/identity-at-rest/v1");
  // The same plaintext sealed under the identity label must not open as contacts.
  const Bytes foreign =
      tarvine_core::crypto::seal_at_rest(storage_key, identity_label, written(book));
  EXPECT_EQ(Contacts::from_encrypted(storage_key, foreign), std::nullopt);

  // Flipping the low bit of any single byte makes the whole blob refuse to open.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    Bytes tampered = blob;
    tampered[i] ^= 0x01;
    EXPECT_EQ(Contacts::from_encrypted(storage_key, tampered), std::nullopt) << "byte " << i;
  }
  // Every prefix shorter than 33 bytes, the size of an empty book's blob, is refused.
  for (std::size_t len = 0; len < 33; ++len) {
    const std::span<const std::uint8_t> shorter(blob.data(), len);
    EXPECT_EQ(Contacts::from_encrypted(storage_key, shorter), std::nullopt) << len;
  }
}

// A name of 65536 bytes can be pinned in memory, but its length does not fit the 2-byte field, so
// writing the book panics instead of storing it.
TEST(ContactsAtRest, NameTooLongForARecordPanics) {
  Contacts c;
  (void)c.verify_or_pin(std::string(65536, 'n'), k1);
  const runtime::Panic p = test_support::panic_of([&] { (void)c.to_encrypted(storage_key); });
  EXPECT_EQ(p.message(),
            "contact name of 65536 bytes does not fit the stored form (at most 65535 bytes)");
  EXPECT_STREQ(p.location().file_name(), "core/src/contacts.cpp");
}

}  // namespace
