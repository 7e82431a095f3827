// The order of a shuffled run for a seed: a generator of SipHash-1-3 (zero
// keys) over the seed and a hash of the test names, so renaming or adding
// tests changes the order too. The same seed gives the same order on every
// machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace test {

// The indices of `names` in the order a run with `seed` takes them.
std::vector<std::size_t> shuffled_order(std::span<const std::string_view> names,
                                        std::uint64_t seed);

}  // namespace test
