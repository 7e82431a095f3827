// RUNNER_ASAN is defined when this file is built with AddressSanitizer, as
// gcc and clang each say it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define RUNNER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUNNER_ASAN 1
#endif
#endif
