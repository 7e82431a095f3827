/*
 * Replaces getrandom at link time with an answer chosen by the test's settings, checked in a fixed
 * order. Scripted steps come first, then an armed error number, then a constant fill byte, and
 * otherwise the call goes to the kernel's syscall. The script is a deque guarded by a mutex; the
 * other settings and the last-given pointer are atomics.
 */
#include "core/tests/unit/fake_getrandom.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

namespace fake_getrandom {
namespace {
// Zero means disarmed.
std::atomic<int> failure{0};
// -1 means no constant byte is set; 0 to 255 is the fill byte.
std::atomic<int> constant_byte{-1};
std::mutex script_mutex;
std::deque<Step> scripted;
// Set only by scripted steps that gave bytes; reset leaves it as it was.
std::atomic<const std::uint8_t*> given_at{nullptr};
std::atomic<std::size_t> given_count{0};

// Takes the front step under the lock, so each step is used by exactly one call.
std::optional<Step> next_step() {
  std::lock_guard lock(script_mutex);
  if (scripted.empty()) return std::nullopt;
  Step step = scripted.front();
  scripted.pop_front();
  return step;
}
}  // namespace

void fail_with(int error_number) { failure = error_number; }
void constant(std::uint8_t value) { constant_byte = value; }
void script(std::vector<Step> steps) {
  std::lock_guard lock(script_mutex);
  scripted.assign(steps.begin(), steps.end());
}
std::size_t steps_left() {
  std::lock_guard lock(script_mutex);
  return scripted.size();
}
std::span<const std::uint8_t> last_given() { return {given_at.load(), given_count.load()}; }
void reset() {
  failure = 0;
  constant_byte = -1;
  script({});
}

}  // namespace fake_getrandom

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  if (std::optional<fake_getrandom::Step> step = fake_getrandom::next_step()) {
    if (step->error_number != 0) {
      errno = step->error_number;
      return -1;
    }
    // A step never writes past the request: gives(16, v) answering an 8-byte request fills and
    // returns 8.
    const std::size_t count = std::min(step->bytes, length);
    std::memset(buffer, step->value, count);
    fake_getrandom::given_at = static_cast<const std::uint8_t*>(buffer);
    fake_getrandom::given_count = count;
    return static_cast<ssize_t>(count);
  }
  if (int error_number = fake_getrandom::failure.load(); error_number != 0) {
    errno = error_number;
    return -1;
  }
  if (int value = fake_getrandom::constant_byte.load(); value >= 0) {
    std::memset(buffer, value, length);
    return static_cast<ssize_t>(length);
  }
  // With nothing armed, the buffer, length and flags go straight to the kernel.
  return syscall(SYS_getrandom, buffer, length, flags);
}
