// A link-time seam over glibc's getrandom() for the unit tests: linked into a
// test executable, it replaces the libc symbol. Unarmed it forwards to the
// kernel; armed it fails with a chosen errno or hands out constant bytes.
#pragma once

#include <cstdint>

namespace fake_getrandom {

// Every later call fails with `error_number` (0 disarms).
void fail_with(int error_number);
// Every later call fills its buffer with `value` (disarmed by reset()).
void constant(std::uint8_t value);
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
