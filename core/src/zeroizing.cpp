/*
 * Wipes memory through OPENSSL_cleanse, skipping the call for zero length.
 */
#include "tarvine/zeroizing.hpp"

#include <openssl/crypto.h>

namespace tarvine_core {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace tarvine_core
