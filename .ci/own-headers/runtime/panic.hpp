// The application's own header, at a path the library's headers once had.
#pragma once

namespace app::panic {
inline constexpr const char* name = "runtime/panic.hpp";
}  // namespace app::panic
