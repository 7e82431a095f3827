// How many tests may run at once by default: the processors this process may
// use (its CPU affinity mask, capped by a cgroup CPU quota), or TEST_THREADS.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace test {

// TEST_THREADS when set (a malformed value raises runtime::Panic), otherwise
// available_parallelism().
std::size_t get_concurrency();

// At least 1; 1 when the count cannot be found.
std::size_t available_parallelism();

// Whole processors allowed by a cgroup v2 "cpu.max" line ("max 100000" or
// "QUOTA PERIOD"); absent when unlimited or unreadable. Never below 1.
std::optional<std::size_t> cpu_max_quota(std::string_view text);

}  // namespace test
