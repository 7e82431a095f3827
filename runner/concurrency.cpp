/*
 * Works out how many tests may run at once. TEST_THREADS wins when set; otherwise the count is the
 * CPUs in this process's affinity mask, narrowed by the tightest CPU quota of any cgroup from this
 * process's own up to the root. Each cgroup line is walked upward, reading cpu.max on v2 or the
 * cfs quota and period on v1, and the result is never below 1.
 */
#include "runner/concurrency.hpp"

#include <sched.h>

#include <algorithm>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>

#include "runner/options.hpp"
#include "tarvine/panic.hpp"

namespace test {
namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The whole file goes to stoll, which reads the leading number and ignores a trailing newline;
// text with no number gives nullopt.
std::optional<long long> read_number(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  try {
    return std::stoll(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The tightest quota on the way from this process's cgroup up to the root.
std::optional<std::size_t> cgroup_quota() {
  auto membership = read_file("/proc/self/cgroup");
  if (!membership) return std::nullopt;
  std::optional<std::size_t> quota;
  auto tighten = [&](std::optional<std::size_t> q) {
    if (q) quota = quota ? std::min(*quota, *q) : *q;
  };
  std::istringstream lines(*membership);
  for (std::string line; std::getline(lines, line);) {
    // "0::/path" (v2) or "N:cpu,cpuacct:/path" (v1)
    auto first = line.find(':');
    auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    bool v2 = line.starts_with("0::");
    // Wrapping in commas matches "cpu" only as a whole controller name, so ",cpu,cpuacct," matches
    // and ",cpuset," does not.
    bool v1_cpu = (',' + controllers + ',').find(",cpu,") != std::string::npos;
    if (!v2 && !v1_cpu) continue;
    for (;;) {
      if (v2) {
        if (auto text = read_file("/sys/fs/cgroup" + path + "/cpu.max"))
          tighten(cpu_max_quota(*text));
      } else {
        std::string dir = "/sys/fs/cgroup/" + controllers + path;
        auto q = read_number(dir + "/cpu.cfs_quota_us");
        auto p = read_number(dir + "/cpu.cfs_period_us");
        // A v1 quota of -1 means no limit, so only positive values tighten.
        if (q && p && *q > 0 && *p > 0)
          tighten(std::max<std::size_t>(1, static_cast<std::size_t>(*q / *p)));
      }
      if (path == "/" || path.empty()) break;
      // Walks up one level, for example "/a/b" to "/a", then "/a" to "/" (rfind gives 0, raised to
      // 1); the root is read before the loop stops.
      path.resize(std::max<std::size_t>(path.rfind('/'), 1));
    }
  }
  return quota;
}

}  // namespace

std::optional<std::size_t> cpu_max_quota(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string quota;
  long long period = 0;
  // "max 100000" means unlimited.
  if (!(in >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  auto parsed = parse_unsigned(quota, UINT64_MAX);
  if (!std::holds_alternative<std::uint64_t>(parsed)) return std::nullopt;
  // Whole CPUs, rounded down: "150000 100000" gives 1, and "50000 100000" gives 0, raised to 1.
  auto whole = std::get<std::uint64_t>(parsed) / static_cast<std::uint64_t>(period);
  return std::max<std::size_t>(1, static_cast<std::size_t>(whole));
}

std::size_t available_parallelism() {
  std::size_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    count = static_cast<std::size_t>(CPU_COUNT(&set));
  // A failed affinity call leaves count 0, so the quota alone decides.
  if (auto quota = cgroup_quota()) count = count == 0 ? *quota : std::min(count, *quota);
  return std::max<std::size_t>(count, 1);
}

std::size_t get_concurrency() {
  const auto value = environment_variable("TEST_THREADS");
  if (!value) return available_parallelism();
  auto parsed = parse_unsigned(*value, SIZE_MAX);
  // Zero, or text that is not a number, stops the run.
  if (!std::holds_alternative<std::uint64_t>(parsed) || std::get<std::uint64_t>(parsed) == 0) {
    runtime::panic("TEST_THREADS is `" + *value + "`, should be a positive integer.");
  }
  return static_cast<std::size_t>(std::get<std::uint64_t>(parsed));
}

}  // namespace test
