// Small helpers shared by the library's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "tarvine/panic.hpp"

namespace test_support {

// A 32-byte key whose every byte is `value`.
inline std::array<std::uint8_t, 32> filled(std::uint8_t value) {
  std::array<std::uint8_t, 32> key;
  key.fill(value);
  return key;
}

// Whether `needle` occurs anywhere in `haystack`.
inline bool contains(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// Runs `body` and returns the panic it raises, failing the test if it returns.
template <typename Body>
runtime::Panic panic_of(Body body) {
  try {
    body();
  } catch (const runtime::Panic& panic) {
    return panic;
  }
  ADD_FAILURE() << "expected a panic";
  return runtime::Panic("none");
}

}  // namespace test_support
