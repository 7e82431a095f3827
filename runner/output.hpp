// The report's way to standard output: plain and coloured writes straight to
// descriptor 1, never through stdio, whose locks a test may hold. Colours come from the terminfo
// entry named by TERM, so a terminal without colours (TERM=dumb or vt100, or no TERM) gets plain
// text even with --color always; terminfo delays ("$<2>") are left out. A failed write ends the
// process with the runner's I/O error and status 101.
#pragma once

#include <string>
#include <string_view>

namespace test {

enum class Color { Green, Red, Yellow };

class Output {
 public:
  explicit Output(bool use_color);

  void plain(std::string_view text);
  void colored(std::string_view text, Color color);

 private:
  std::string set_color_[3];  // indexed by Color; empty when not colouring
  std::string reset_;
};

// "error: io error when listing tests: Os { ... }" on standard error, then _exit(101).
[[noreturn]] void fail_io(int error_number);

}  // namespace test
