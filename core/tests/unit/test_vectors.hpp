// Reading the public test vector files (vectors/, lowercase hex strings).
#pragma once

#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test_vectors {

// Opens the named file under TARVINE_VECTORS_DIR and parses all of it as JSON. A file that cannot
// be opened throws runtime_error naming the file.
inline nlohmann::json load(std::string_view file_name) {
  std::ifstream in(std::string(TARVINE_VECTORS_DIR) + "/" + std::string(file_name));
  if (!in) throw std::runtime_error("cannot read vector file " + std::string(file_name));
  return nlohmann::json::parse(in);
}

// Reads two characters per byte, high nibble first, so "0a" gives 0x0a. Odd length, or any
// character outside 0-9 and a-f (uppercase included), throws invalid_argument. Empty text gives an
// empty vector.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("odd-length hex");
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    throw std::invalid_argument("not lowercase hex");
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

// Decodes as hex does, then requires exactly N bytes: a 64-character string fills a 32-byte array,
// and 62 characters throw.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  std::vector<std::uint8_t> bytes = hex(text);
  if (bytes.size() != N) throw std::invalid_argument("hex value of the wrong length");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace test_vectors
