// The application's own header, at a path the library's headers once had.
#pragma once

namespace app::identity {
inline constexpr const char* name = "core/src/identity.hpp";
}  // namespace app::identity
