// Compiled once per case by check_discarded_results.cmake: with DISCARD=0
// every result is used and the file must compile; with DISCARD=N the N-th
// call throws its result away and, under -Wall -Wextra -Werror, must not.
#include <array>
#include <cstdint>
#include <vector>

#include "tarvine/tarvine.hpp"

using tarvine_core::contacts::Contacts;
using tarvine_core::identity::Identity;

#if DISCARD == 0
#define CALL(n, expr) (void)(expr)
#else
#define CALL(n, expr)         \
  if constexpr (n == DISCARD) \
    expr;                     \
  else                        \
    (void)(expr)
#endif

int main() {
  const std::array<std::uint8_t, 32> key{};
  const std::vector<std::uint8_t> blob(64);
  const Identity me = Identity::generate();
  Contacts book;
  CALL(1, tarvine_core::crypto::seal_at_rest(key, blob, blob));
  CALL(2, tarvine_core::crypto::seal_at_rest_in_place(key, blob, blob));
  CALL(3, tarvine_core::crypto::open_at_rest(key, blob, blob));
  CALL(4, Identity::generate());
  CALL(5, Identity::from_encrypted(key, blob));
  CALL(6, me.to_encrypted(key));
  CALL(7, me.public_key());
  CALL(8, Contacts::new_());
  CALL(9, Contacts::from_encrypted(key, blob));
  CALL(10, book.to_encrypted(key));
  CALL(11, book.verify_or_pin("alice", key));
  CALL(12, book.establish_root("alice", key));
  CALL(13, book.root("alice"));
}
