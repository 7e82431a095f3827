/*
 * Walks the table once, in order, and copies each test that passes every check. The test must
 * match some name filter when any are given, and must match no --skip filter. Under
 * --exclude-should-panic it must not be a should-panic test, and under --ignored it must be marked
 * ignored.
 */
#include "runner/filter.hpp"

#include <algorithm>

namespace test {

std::vector<TestDescAndFn> filter_tests(const Options& options,
                                        std::span<const TestDescAndFn* const> tests) {
  auto matches = [&](const TestDescAndFn& test, const std::string& filter) {
    return options.filter_exact ? test.desc.name == filter
                                : test.desc.name.find(filter) != std::string_view::npos;
  };
  auto any_match = [&](const TestDescAndFn& test, const std::vector<std::string>& filters) {
    return std::any_of(filters.begin(), filters.end(),
                       [&](const std::string& filter) { return matches(test, filter); });
  };

  std::vector<TestDescAndFn> selected;
  for (const TestDescAndFn* test : tests) {
    if (!options.filters.empty() && !any_match(*test, options.filters)) continue;
    if (any_match(*test, options.skip)) continue;
    if (options.exclude_should_panic && test->desc.should_panic != ShouldPanic::No) continue;
    if (options.run_ignored == RunIgnored::Only && !test->desc.ignore) continue;
    selected.push_back(*test);  // the description is copied; the function stays the same
    // Both ignored modes clear the mark on the copy, so the run executes these tests instead of
    // reporting them ignored.
    if (options.run_ignored != RunIgnored::No) selected.back().desc.ignore = false;
  }
  return selected;
}

}  // namespace test
