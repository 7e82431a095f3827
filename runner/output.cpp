#include "runner/output.hpp"

#include <curses.h>
#include <term.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace test {
namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t done = ::write(fd, text.data(), text.size());
    if (done < 0) {
      if (errno == EINTR) continue;
      fail_io(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(done));
  }
}

std::string_view error_kind(int error_number) {
  switch (error_number) {
    case EPIPE:
      return "BrokenPipe";
    case ENOSPC:
      return "StorageFull";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EINTR:
      return "Interrupted";
    case EAGAIN:
      return "WouldBlock";
    case EINVAL:
      return "InvalidInput";
    case EFBIG:
      return "FileTooLarge";
    case EDQUOT:
      return "QuotaExceeded";
    default:
      return "Uncategorized";
  }
}

}  // namespace

Output::Output(bool use_color) {
  if (!use_color) return;
  int error = 0;
  if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) return;
  char* setaf = tigetstr(const_cast<char*>("setaf"));
  int colors = tigetnum(const_cast<char*>("colors"));
  const int numbers[] = {COLOR_GREEN, COLOR_RED, COLOR_YELLOW};
  for (int i = 0; i < 3; ++i) {
    if (setaf == nullptr || setaf == reinterpret_cast<char*>(-1) || colors <= numbers[i]) break;
    if (const char* code = tiparm(setaf, numbers[i])) set_color_[i] = code;
  }
  for (const char* name : {"sgr0", "sgr", "op"}) {
    char* code = tigetstr(const_cast<char*>(name));
    if (code != nullptr && code != reinterpret_cast<char*>(-1)) {
      reset_ = code;
      break;
    }
  }
  del_curterm(cur_term);
}

void Output::plain(std::string_view text) {
  // Tests that print straight to the terminal (--no-capture) go through stdio;
  // their lines must land before the result that follows them.
  std::fflush(stdout);
  write_all(STDOUT_FILENO, text);
}

void Output::colored(std::string_view text, Color color) {
  const std::string& set = set_color_[static_cast<int>(color)];
  plain(set + std::string(text) + reset_);
}

void fail_io(int error_number) {
  std::string line =
      "error: io error when listing tests: Os { code: " + std::to_string(error_number) +
      ", kind: " + std::string(error_kind(error_number)) + ", message: \"" +
      std::strerror(error_number) + "\" }\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(101);
}

}  // namespace test
