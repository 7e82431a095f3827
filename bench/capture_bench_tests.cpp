// The tests that capture_bench runs under the runner: one prints 25 MB in
// 80-byte lines, another 100 MB from four threads; both then fail, so that
// the report shows everything they printed.
#include <cstddef>
#include <cstdio>
#include <thread>
#include <vector>

#include "runner/test.hpp"

namespace {

constexpr std::size_t LINE = 80;

void print_lines(std::size_t bytes) {
  char line[LINE];
  for (std::size_t i = 0; i + 1 < LINE; ++i) line[i] = static_cast<char>('a' + i % 26);
  line[LINE - 1] = '\0';
  for (std::size_t n = 0; n < bytes / LINE; ++n) std::printf("%s\n", line);
}

void prints_25mb() {
  print_lines(25'000'000);
  TEST_ASSERT(false);
}

void prints_100mb_from_four_threads() {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { print_lines(25'000'000); });
  for (std::thread& thread : threads) thread.join();
  TEST_ASSERT(false);
}

constexpr test::TestDescAndFn TESTS[] = {
    TEST_INTEGRATION(prints_25mb, 22, 6),
    TEST_INTEGRATION(prints_100mb_from_four_threads, 27, 6),
};

}  // namespace

int main() { test::test_main_static(test::references(TESTS)); }
