// The application's own header, at a path the library's headers once had.
#pragma once

namespace app::crypto {
inline constexpr const char* name = "core/src/crypto.hpp";
}  // namespace app::crypto
