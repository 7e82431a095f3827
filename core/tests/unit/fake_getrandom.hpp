// A link-time seam over glibc's getrandom() for the unit tests: linked into a
// test executable, it replaces the libc symbol. Unarmed it forwards to the
// kernel; armed it fails with a chosen errno, hands out constant bytes, or
// follows a script of steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fake_getrandom {

// One call's answer: fail with `error_number`, or fill min(bytes, request)
// bytes with `value` and return that count (0 included).
struct Step {
  int error_number = 0;
  std::size_t bytes = 0;
  std::uint8_t value = 0;
};
inline Step fails(int error_number) { return {error_number, 0, 0}; }
inline Step gives(std::size_t bytes, std::uint8_t value) { return {0, bytes, value}; }

// Every later call fails with `error_number` (0 disarms).
void fail_with(int error_number);
// Every later call fills its buffer with `value` (disarmed by reset()).
void constant(std::uint8_t value);
// The next calls answer with `steps` in order; after the last one, calls
// answer as the other modes say.
void script(std::vector<Step> steps);
// Steps of the script not yet taken.
std::size_t steps_left();
// Where the last scripted step that gave bytes wrote them.
std::span<const std::uint8_t> last_given();
// Back to the kernel's random source.
void reset();

// Disarms on scope exit, so a failing test cannot leak the fake into others.
struct Scope {
  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { reset(); }
};

}  // namespace fake_getrandom
