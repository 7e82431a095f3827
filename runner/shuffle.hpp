// The order of a shuffled run. A seed gives the same order as the reference
// harness: its generator is SipHash-1-3 (zero keys) over the seed and a hash
// of the test names, so reordering or renaming tests changes the order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// SipHash-1-3 with both keys zero, over `bytes`.
std::uint64_t siphash13(std::string_view bytes);

// The indices of `names` in the order a run with `seed` takes them.
std::vector<std::size_t> shuffled_order(std::span<const std::string_view> names,
                                        std::uint64_t seed);

}  // namespace test
