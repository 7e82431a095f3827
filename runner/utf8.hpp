// Test output is whatever bytes a test wrote; the reports that must be valid
// UTF-8 (JSON, JUnit) take it through here first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test {

// How many bytes at the start of `bytes` are well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);

// Whether the pieces, one after another, are well-formed UTF-8 (a character
// may be cut between two pieces of at least three bytes).
bool valid_utf8(const std::vector<std::string_view>& pieces);

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD, the
// way lossy conversions commonly do it ("\xE2\x82" becomes one U+FFFD,
// "\xFF\xFE" two). Well-formed text comes back as it is, not copied.
std::string lossy_utf8(std::string bytes);

// Calls `visit(code_point, encoded)` for each character of valid UTF-8.
template <class F>
void for_each_code_point(std::string_view utf8, F visit) {
  for (std::size_t at = 0; at < utf8.size();) {
    auto lead = static_cast<unsigned char>(utf8[at]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
      code = (code << 6) | (static_cast<unsigned char>(utf8[at + i]) & 0x3F);
    }
    visit(code, utf8.substr(at, length));
    at += length;
  }
}

}  // namespace test
