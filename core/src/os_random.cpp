/*
 * Fills buffers with random bytes from the kernel through getrandom, looping over short reads and
 * interrupts, and hands the unfilled rest to /dev/urandom when the call is missing or filtered.
 * Any other failure panics with the message built by describe_os_error.
 */
#include "core/src/os_random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvine_core {
namespace {

[[noreturn]] void fail(int error_number, runtime::SourceLocation location) {
  runtime::panic("OS CSPRNG: " + describe_os_error(error_number), location);
}

// Reads until the span is full, retrying the open and each read on EINTR, and closes the
// descriptor before panicking on a failed read.
void fill_from_urandom(std::span<std::uint8_t> out, runtime::SourceLocation location) {
  int fd = -1;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(errno, location);

  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::read(fd, out.data() + done, out.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      int error_number = got < 0 ? errno : EIO;  // end of file from a random device is an I/O fault
      ::close(fd);
      fail(error_number, location);
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
}

}  // namespace

void fill_os_random(std::span<std::uint8_t> out, runtime::SourceLocation location) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // ENOSYS: a kernel without the call; EPERM: a sandbox that filters it.
      if (errno == ENOSYS || errno == EPERM) {
        // Only the unfilled tail goes to /dev/urandom, so bytes already drawn are kept: with 10 of
        // 32 done, the fallback fills the last 22.
        return fill_from_urandom(out.subspan(done), location);
      }
      fail(errno, location);
    }
    // No bytes for a non-empty request is no progress: retrying would spin.
    if (got == 0) fail(EIO, location);
    done += static_cast<std::size_t>(got);
  }
}

std::string describe_os_error(int error_number) {
  std::string text = "Error { os_error: " + std::to_string(error_number);
  char buffer[256];
  const char* description = ::strerror_r(error_number, buffer, sizeof buffer);
  // A text beginning "Unknown error" counts as no text, so only the number is shown.
  if (description != nullptr && std::strncmp(description, "Unknown error", 13) != 0) {
    text += ", description: \"";
    // Escaping quotes and backslashes keeps the description a well-formed quoted string.
    for (const char* c = description; *c != '\0'; ++c) {
      if (*c == '"' || *c == '\\') text += '\\';
      text += *c;
    }
    text += '"';
  }
  return text + " }";
}

}  // namespace tarvine_core
