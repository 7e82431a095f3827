// The application's own header, at a path the library's headers once had.
#pragma once

namespace app::zeroizing {
inline constexpr const char* name = "core/src/zeroizing.hpp";
}  // namespace app::zeroizing
