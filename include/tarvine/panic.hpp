// The one unrecoverable error of the library and the test program.
//
// A `Panic` unwinds the calling thread. The library raises it only for
// conditions that correct operation never meets (a failing OS random source,
// an impossible size); the test assertions raise it for a failed check. The
// test runner catches it and records the failure of that test; nothing in the
// library catches it.
//
//   runtime::panic("OS CSPRNG: " + describe(err));
//   std::size_t n = runtime::checked_add(a, b);   // "attempt to add with overflow"
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace runtime {

// Where a panic was raised. A `Panic` crosses from the installed library into
// programs built by other compilers (a clang++ program on a g++-built
// library), so its layout is this project's own and the same everywhere:
// std::source_location is one pointer under g++ and missing under clang 14
// over libstdc++ 12. Filled from std::source_location where the standard
// library has it (the same column as before), from the compiler's builtins
// otherwise.
class SourceLocation {
 public:
#if defined(__cpp_lib_source_location)
  static constexpr SourceLocation current(
      std::source_location here = std::source_location::current()) noexcept {
    return SourceLocation(here.file_name(), here.function_name(), here.line(), here.column());
  }
#else
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) noexcept {
    return SourceLocation(file, function, line, column);
  }
#endif
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  constexpr SourceLocation(const char* file, const char* function, unsigned line,
                           unsigned column) noexcept
      : file_(file), function_(function), line_(line), column_(column) {}

  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};

class Panic : public std::exception {
 public:
  explicit Panic(std::string message, SourceLocation location = SourceLocation::current()) noexcept
      : message_(std::move(message)), location_(location) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const SourceLocation& location() const noexcept { return location_; }

 private:
  std::string message_;
  SourceLocation location_;
};

[[noreturn]] inline void panic(std::string message,
                               SourceLocation location = SourceLocation::current()) {
  throw Panic(std::move(message), location);
}

// Sizes of buffers are sums of caller lengths; a wrapped sum would allocate
// too little and write past the end.
inline std::size_t checked_add(std::size_t a, std::size_t b,
                               SourceLocation location = SourceLocation::current()) {
  std::size_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) panic("attempt to add with overflow", location);
  return sum;
}

}  // namespace runtime
