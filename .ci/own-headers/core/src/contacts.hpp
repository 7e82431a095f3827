// The application's own header, at a path the library's headers once had.
#pragma once

namespace app::contacts {
inline constexpr const char* name = "core/src/contacts.hpp";
}  // namespace app::contacts
