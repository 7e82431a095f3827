// sealaudit: checks from the outside that what tarvine_core stores at rest
// leaks nothing. Each stored form is one test case; the test runner runs them
// (see `sealaudit --help`) and exits 0 when all pass, 101 otherwise.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "runner/test.hpp"
#include "tarvine/contacts.hpp"
#include "tarvine/crypto.hpp"
#include "tarvine/identity.hpp"
#include "tarvine/panic.hpp"

namespace sealaudit {

using tarvine_core::contacts::Contacts;
using tarvine_core::contacts::PinCheck;
using tarvine_core::crypto::open_at_rest;
using tarvine_core::crypto::seal_at_rest;
using tarvine_core::identity::Identity;

inline constexpr std::array<std::uint8_t, 12> LEAK_TEST_LABEL =
    tarvine_core::crypto::ascii("leak-test/v1");

// A fixture: N bytes, all of one value.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> bytes{};
  bytes.fill(value);
  return bytes;
}

// Whether `needle` occurs anywhere in `haystack`: window by window from the
// start, nothing allocated. The needle must not be empty.
bool contains(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
  if (needle.empty()) runtime::panic("window size must be non-zero");
  if (needle.size() > haystack.size()) return false;
  for (std::size_t p = 0; p <= haystack.size() - needle.size(); ++p) {
    auto window = haystack.subspan(p, needle.size());
    if (std::equal(window.begin(), window.end(), needle.begin())) return true;
  }
  return false;
}

void contacts_at_rest_hides_the_secret_pairwise_root() {
  const auto key = filled<32>(0x2c);
  Contacts c = Contacts::new_();

  const auto peer = filled<32>(0x3d);
  TEST_ASSERT_EQ(c.verify_or_pin("alice", peer), PinCheck::New{});

  const auto root = filled<32>(0x6e);
  TEST_ASSERT(c.establish_root("alice", root));

  const auto blob = c.to_encrypted(key);
  TEST_ASSERT_MSG(!contains(blob, root), "the sealed contacts blob leaks the secret pairwise root");

  const Contacts back = TEST_EXPECT(Contacts::from_encrypted(key, blob), "contacts decrypt");
  TEST_ASSERT_EQ(back.root("alice"), std::optional{root});
}

void identity_at_rest_is_ciphertext_not_plaintext() {
  const auto key = filled<32>(0x17);
  const Identity id = Identity::generate();

  const auto blob = id.to_encrypted(key);
  TEST_ASSERT_MSG(!contains(blob, id.public_key()),
                  "the sealed identity exposes key bytes in the clear");

  const auto blob2 = id.to_encrypted(key);
  TEST_ASSERT_NE(blob, blob2);

  const Identity back = TEST_EXPECT(Identity::from_encrypted(key, blob), "identity decrypt");
  TEST_ASSERT_EQ(back.public_key(), id.public_key());
}

void seal_at_rest_hides_plaintext_and_is_nondeterministic() {
  const auto key = filled<32>(0x42);
  const auto secret = filled<64>(0x5a);

  const auto blob = seal_at_rest(key, LEAK_TEST_LABEL, secret);
  TEST_ASSERT_MSG(!contains(blob, secret),
                  "the sealed blob contains the plaintext secret in the clear");
  TEST_ASSERT_EQ(open_at_rest(key, LEAK_TEST_LABEL, blob), std::optional{secret});

  const auto blob2 = seal_at_rest(key, LEAK_TEST_LABEL, secret);
  TEST_ASSERT_NE(blob, blob2, "at-rest seal must be non-deterministic (per-write random salt)");

  TEST_ASSERT(!open_at_rest(filled<32>(0x99), LEAK_TEST_LABEL, blob).has_value());
}

// This file's text (generated at build time), where each descriptor finds
// the line and column of its test function's name.
constexpr std::string_view SOURCE =
#include "sealaudit_source.inc"
    ;

// One descriptor per test case, in ascending name order.
constexpr test::TestDescAndFn TESTS[] = {
    TEST_INTEGRATION_IN(contacts_at_rest_hides_the_secret_pairwise_root, SOURCE),
    TEST_INTEGRATION_IN(identity_at_rest_is_ciphertext_not_plaintext, SOURCE),
    TEST_INTEGRATION_IN(seal_at_rest_hides_plaintext_and_is_nondeterministic, SOURCE),
};
constexpr auto TABLE = test::references(TESTS);

}  // namespace sealaudit

int main() { test::test_main_static(sealaudit::TABLE); }
