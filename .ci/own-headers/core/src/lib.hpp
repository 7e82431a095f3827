// The application's own header, at a path the library's headers once had.
#pragma once

namespace app::lib {
inline constexpr const char* name = "core/src/lib.hpp";
}  // namespace app::lib
