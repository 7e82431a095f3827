/*
 * Builds the report for a failed TEST_ASSERT_EQ or TEST_ASSERT_NE and raises it as runtime::Panic
 * at the check's own position.
 */
#include "runner/assert.hpp"

namespace test::detail {

void fail_comparison(std::string_view op, const std::string& left, const std::string& right,
                     std::optional<std::string_view> message, runtime::SourceLocation location) {
  std::string text = "assertion `left ";
  text += op;
  text += " right` failed";
  if (message) {
    text += ": ";
    text += *message;
  }
  // The two leading spaces before "left" line its colon up under the colon of " right".
  text += "\n  left: " + left + "\n right: " + right;
  runtime::panic(std::move(text), location);
}

}  // namespace test::detail
