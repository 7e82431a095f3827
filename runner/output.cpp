#include "runner/output.hpp"

#include <curses.h>
#include <term.h>
#include <unistd.h>

#include <cerrno>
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

// Terminfo strings may carry delays such as "$<2>" that only tputs
// understands; written as they are, they would show up in the report.
std::string without_padding(std::string_view code) {
  std::string out;
  for (std::size_t at = 0; at < code.size();) {
    if (code.substr(at, 2) == "$<") {
      std::size_t end = code.find('>', at);
      if (end != std::string_view::npos &&
          code.substr(at + 2, end - at - 2).find_first_not_of("0123456789.*/") ==
              std::string_view::npos) {
        at = end + 1;
        continue;
      }
    }
    out += code[at++];
  }
  return out;
}

bool present(const char* capability) {
  return capability != nullptr && capability != reinterpret_cast<const char*>(-1);
}

}  // namespace

Output::Output(bool use_color) {
  if (!use_color) return;
  int error = 0;
  if (setupterm(nullptr, STDOUT_FILENO, &error) != OK) return;
  char* setaf = tigetstr(const_cast<char*>("setaf"));
  int colors = tigetnum(const_cast<char*>("colors"));
  const int numbers[] = {COLOR_GREEN, COLOR_RED, COLOR_YELLOW};
  // A terminal that cannot set a colour gets no reset either: plain text.
  if (present(setaf)) {
    for (int i = 0; i < 3; ++i) {
      if (colors <= numbers[i]) break;
      if (const char* code = tiparm(setaf, numbers[i])) set_color_[i] = without_padding(code);
    }
    for (const char* name : {"sgr0", "sgr", "op"}) {
      char* code = tigetstr(const_cast<char*>(name));
      if (present(code)) {
        reset_ = without_padding(code);
        break;
      }
    }
  }
  del_curterm(cur_term);
}

// Never through stdio: a test may hold a stream's lock as long as it likes.
// Without capture, each test thread flushes its own output before it reports.
void Output::plain(std::string_view text) { write_all(STDOUT_FILENO, text); }

void Output::colored(std::string_view text, Color color) {
  const std::string& set = set_color_[static_cast<int>(color)];
  if (set.empty()) return plain(text);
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
