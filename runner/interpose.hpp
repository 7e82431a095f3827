// The runner wraps a few functions of the C and C++ runtimes (thread start,
// throw) by defining them itself. Each wrapper hands on to the definition it
// displaced: a sanitizer's interceptor when one is linked in (statically with
// clang, so it is found by its own weak name), else the next library's.
#pragma once

#include <dlfcn.h>

namespace test {

// `interceptor`: the address of the sanitizer's weak `__interceptor_NAME`,
// null without a sanitizer.
template <typename Function>
Function next_definition(Function interceptor, const char* name) {
  if (interceptor != nullptr) return interceptor;
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace test
