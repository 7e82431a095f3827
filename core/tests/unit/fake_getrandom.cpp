#include "core/tests/unit/fake_getrandom.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace fake_getrandom {
namespace {
std::atomic<int> failure{0};
std::atomic<int> constant_byte{-1};
}  // namespace

void fail_with(int error_number) { failure = error_number; }
void constant(std::uint8_t value) { constant_byte = value; }
void reset() {
  failure = 0;
  constant_byte = -1;
}

}  // namespace fake_getrandom

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  if (int error_number = fake_getrandom::failure.load(); error_number != 0) {
    errno = error_number;
    return -1;
  }
  if (int value = fake_getrandom::constant_byte.load(); value >= 0) {
    std::memset(buffer, value, length);
    return static_cast<ssize_t>(length);
  }
  return syscall(SYS_getrandom, buffer, length, flags);
}
