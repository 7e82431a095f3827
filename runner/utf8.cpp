#include "runner/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace test {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The bytes a well-formed sequence may continue with after `lead`, for its
// second byte (the first byte decides the range), and how long it is; 0: not
// a lead byte.
struct Lead {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

Lead lead_of(unsigned char byte) {
  if (byte < 0x80) return {1, 0, 0};
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// How many bytes at `at` form one well-formed character (0: none), and how
// many to replace when they do not.
std::size_t well_formed_at(std::string_view bytes, std::size_t at, std::size_t& ill_formed) {
  const Lead lead = lead_of(static_cast<unsigned char>(bytes[at]));
  std::size_t good = lead.length == 0 ? 0 : 1;
  while (good > 0 && good < lead.length && at + good < bytes.size()) {
    auto byte = static_cast<unsigned char>(bytes[at + good]);
    const bool fits = good == 1 ? byte >= lead.second_low && byte <= lead.second_high
                                : byte >= 0x80 && byte <= 0xBF;
    if (!fits) break;
    ++good;
  }
  if (good != 0 && good == lead.length) return good;
  ill_formed = good == 0 ? 1 : good;
  return 0;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Eight ASCII bytes at a time: the usual test output.
    std::uint64_t word = 0;
    if (at + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        at += sizeof word;
        continue;
      }
    }
    std::size_t ill_formed = 0;
    const std::size_t length = well_formed_at(bytes, at, ill_formed);
    if (length == 0) break;
    at += length;
  }
  return at;
}

bool valid_utf8(const std::vector<std::string_view>& pieces) {
  std::size_t finished = 0;  // bytes at the start of a piece that end the last one's character
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i].substr(std::min(finished, pieces[i].size()));
    finished = 0;
    const std::string_view cut = piece.substr(valid_utf8_prefix(piece));
    if (cut.empty()) continue;
    if (cut.size() > 3 || i + 1 == pieces.size()) return false;
    std::string joined(cut);
    joined.append(pieces[i + 1].substr(0, 4 - cut.size()));
    std::size_t ill_formed = 0;
    const std::size_t length = well_formed_at(joined, 0, ill_formed);
    if (length <= cut.size()) return false;
    finished = length - cut.size();
  }
  return true;
}

std::string lossy_utf8(std::string bytes) {
  std::size_t valid = valid_utf8_prefix(bytes);
  if (valid == bytes.size()) return bytes;
  std::string out = bytes.substr(0, valid);
  for (std::size_t at = valid; at < bytes.size();) {
    std::size_t ill_formed = 0;
    const std::size_t good = well_formed_at(bytes, at, ill_formed);
    if (good != 0) {
      out.append(bytes, at, good);
      at += good;
    } else {
      out.append(REPLACEMENT);
      at += ill_formed;
    }
  }
  return out;
}

}  // namespace test
