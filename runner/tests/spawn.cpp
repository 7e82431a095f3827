/*
 * Runs a program in a child process with the given argv and environment. The child's stderr is
 * always piped back, and its stdout is piped, closed, pointed at a pipe with no reader, or pointed
 * at /dev/full. The parent reads both pipes with poll until each reaches end of file, then waits
 * for the child. It returns the output and a status: the exit code, or 128 plus the signal number.
 */
#include "runner/tests/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace runner_tests {
namespace {

// execve needs a null-terminated array of non-const char*; these point into `strings`, which must
// outlive the array's use.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Ran run_program(const std::string& path, const std::vector<std::string>& argv,
                const std::vector<std::string>& env, Stdout stdout_mode) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC closes these ends in the child at exec, so only the descriptors dup2 places at 1 and
  // 2 remain.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = env;
  auto arg_pointers = pointers(args);
  auto env_pointers = pointers(vars);

  pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    switch (stdout_mode) {
      case Stdout::Pipe:
        dup2(out_pipe[1], 1);
        break;
      case Stdout::Closed:
        close(1);
        break;
      case Stdout::BrokenPipe: {
        int broken[2];
        if (pipe(broken) != 0) _exit(127);
        close(broken[0]);  // no reader, ever
        dup2(broken[1], 1);
        close(broken[1]);
        break;
      }
      case Stdout::DevFull: {
        int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
        close(full);
        break;
      }
    }
    dup2(err_pipe[1], 2);
    execve(path.c_str(), arg_pointers.data(), env_pointers.data());
    // Exits with 127 if exec fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);

  Ran ran;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&ran.out, &ran.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL, signal 9, reports 137.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

}  // namespace runner_tests
