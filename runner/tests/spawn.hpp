// Runs a program the way a user's shell would, with a chosen environment and
// a chosen standard output, and collects what it printed and its status.
#pragma once

#include <string>
#include <vector>

namespace runner_tests {

enum class Stdout { Pipe, Closed, BrokenPipe, DevFull };

struct Ran {
  std::string out;
  std::string err;
  int status = 0;  // the exit status, or 128 + the signal that ended it
};

Ran run_program(const std::string& path, const std::vector<std::string>& argv,
                const std::vector<std::string>& env, Stdout stdout_mode);

}  // namespace runner_tests
