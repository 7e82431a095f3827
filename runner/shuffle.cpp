#include "runner/shuffle.hpp"

#include <bit>
#include <numeric>
#include <string>
#include <utility>

namespace test {
namespace {

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i]));
  };
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < 8; ++i) m |= byte(at + i) << (8 * i);
    compress(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size()) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) last |= byte(i) << (8 * (i - whole));
  compress(last);
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The byte stream that is hashed: integers little-endian, a
// string's bytes followed by 0xff.
class HashInput {
 public:
  HashInput& u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_ += static_cast<char>(value >> (8 * i));
    return *this;
  }
  HashInput& str(std::string_view text) {
    bytes_ += text;
    bytes_ += '\xff';
    return *this;
  }
  std::uint64_t finish() const { return siphash13(bytes_); }

 private:
  std::string bytes_;
};

// The list of test names as it is hashed: its length, then per
// name its kind (2, a name with padding), the text and the padding (0, none).
std::uint64_t names_hash(std::span<const std::string_view> names) {
  constexpr std::uint64_t ALIGNED_NAME = 2;
  constexpr std::uint64_t NO_PADDING = 0;
  HashInput input;
  input.u64(names.size());
  for (std::string_view name : names) input.u64(ALIGNED_NAME).str(name).u64(NO_PADDING);
  return input.finish();
}

}  // namespace

std::vector<std::size_t> shuffled_order(std::span<const std::string_view> names,
                                        std::uint64_t seed) {
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), 0);
  const std::uint64_t extra = names_hash(names);
  std::uint64_t state = seed;
  // Each place from the front takes a random one of the tests not yet placed.
  for (std::size_t i = 0; i < order.size(); ++i) {
    state = HashInput().u64(state).u64(extra).finish();
    std::swap(order[i], order[i + state % (order.size() - i)]);
  }
  return order;
}

}  // namespace test
