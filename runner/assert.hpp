// Checks for test cases. A failed check raises runtime::Panic with the check's
// own text and the position of the check; the runner records it as the
// test's failure.
//
//   TEST_ASSERT(!blob.empty());                 // "assertion failed: !blob.empty()"
//   TEST_ASSERT_MSG(ok, "the blob leaked");     // "the blob leaked"
//   TEST_ASSERT_EQ(opened, std::optional{secret});
//   TEST_ASSERT_NE(blob, blob2, "seals must differ");
//   auto plain = TEST_EXPECT(std::move(maybe), "identity decrypt");  // "identity decrypt"
//
// An operand with a comma outside parentheses, like `Bytes{1, 2}`, goes in
// parentheses: the checks are macros, so that they can quote their condition.
// Equality reports print both operands: byte containers as [1, 2, 3], single
// bytes (std::uint8_t, std::int8_t) as numbers, optionals as None / Some(...),
// anything else through its operator<<.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tarvine/panic.hpp"

namespace test {
namespace detail {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
concept ByteRange = std::ranges::contiguous_range<T> &&
    std::same_as<std::remove_cv_t<std::ranges::range_value_t<T>>, std::uint8_t>;

// std::uint8_t and std::int8_t are character types to an ostream, which
// would write a raw byte into the report.
template <class T>
concept SingleByte = std::same_as<T, unsigned char> || std::same_as<T, signed char>;

template <class T>
void print_value(std::ostream& out, const T& value) {
  if constexpr (is_optional<T>) {
    if (!value) {
      out << "None";
    } else {
      out << "Some(";
      print_value(out, *value);
      out << ')';
    }
  } else if constexpr (ByteRange<T>) {
    out << '[';
    bool first = true;
    for (std::uint8_t byte : value) {
      if (!first) out << ", ";
      out << static_cast<unsigned>(byte);
      first = false;
    }
    out << ']';
  } else if constexpr (SingleByte<T>) {
    out << static_cast<int>(value);
  } else {
    out << value;
  }
}

// Optionals compare by presence and then by value; byte containers of any
// kind compare by their bytes, so an opened vector can meet a fixed array.
template <class L, class R>
bool values_equal(const L& left, const R& right) {
  if constexpr (is_optional<L> && is_optional<R>) {
    if (left.has_value() != right.has_value()) return false;
    return !left.has_value() || values_equal(*left, *right);
  } else if constexpr (ByteRange<L> && ByteRange<R>) {
    return std::ranges::equal(left, right);
  } else {
    return left == right;
  }
}

template <class T>
std::string printed(const T& value) {
  std::ostringstream out;
  print_value(out, value);
  return std::move(out).str();
}

[[noreturn]] void fail_comparison(std::string_view op, const std::string& left,
                                  const std::string& right, std::optional<std::string_view> message,
                                  runtime::SourceLocation location);

template <class L, class R>
[[noreturn]] void fail_comparison(std::string_view op, const L& left, const R& right,
                                  runtime::SourceLocation location) {
  fail_comparison(op, printed(left), printed(right), std::nullopt, location);
}

template <class L, class R>
[[noreturn]] void fail_comparison(std::string_view op, const L& left, const R& right,
                                  runtime::SourceLocation location, std::string_view message) {
  fail_comparison(op, printed(left), printed(right), message, location);
}

}  // namespace detail

// The present value of `value`; a panic with `text` alone when it is absent.
// TEST_EXPECT reports it where the check is written, like the other checks.
template <class T>
T expect(std::optional<T>&& value, std::string_view text,
         runtime::SourceLocation location = runtime::SourceLocation::current()) {
  if (!value) runtime::panic(std::string(text), location);
  return std::move(*value);
}

}  // namespace test

#define TEST_ASSERT(cond)                                                                 \
  do {                                                                                    \
    if (!(cond))                                                                          \
      ::runtime::panic("assertion failed: " #cond, ::runtime::SourceLocation::current()); \
  } while (0)

#define TEST_ASSERT_MSG(cond, message)                                                         \
  do {                                                                                         \
    if (!(cond)) ::runtime::panic(std::string(message), ::runtime::SourceLocation::current()); \
  } while (0)

// Operands are evaluated once, left before right; the optional message only
// when the check fails.
#define TEST_DETAIL_COMPARE(op, expect_equal, left, right, ...)                           \
  do {                                                                                    \
    const auto& test_left_ = (left);                                                      \
    const auto& test_right_ = (right);                                                    \
    if (::test::detail::values_equal(test_left_, test_right_) != (expect_equal))          \
      ::test::detail::fail_comparison(op, test_left_, test_right_,                        \
                                      ::runtime::SourceLocation::current() __VA_OPT__(, ) \
                                          __VA_ARGS__);                                   \
  } while (0)

#define TEST_ASSERT_EQ(left, right, ...) TEST_DETAIL_COMPARE("==", true, left, right, __VA_ARGS__)
#define TEST_ASSERT_NE(left, right, ...) TEST_DETAIL_COMPARE("!=", false, left, right, __VA_ARGS__)

#define TEST_EXPECT(value, text) \
  ::test::expect((value), (text), ::runtime::SourceLocation::current())
