// Which tests of the table a run selects: name filters (substring, or whole
// names with --exact), --skip, should-panic exclusion and the ignored modes.
// The answer keeps the table's order.
#pragma once

#include <span>
#include <vector>

#include "runner/options.hpp"
#include "runner/test.hpp"

namespace test {

std::vector<TestDescAndFn> filter_tests(const Options& options,
                                        std::span<const TestDescAndFn* const> tests);

}  // namespace test
