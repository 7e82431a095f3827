// Random bytes straight from the operating system (getrandom, or
// /dev/urandom on kernels without it and in sandboxes that refuse it). There
// is no user-space generator in between: every salt and seed comes from the
// kernel.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tarvine/panic.hpp"

namespace tarvine_core {

// Fills all of `out`, or raises the panic "OS CSPRNG: Error { ... }" reported
// at `location` (the caller's request), leaving `out` partly filled. A source
// that gives no bytes is an I/O error (os_error 5), never a retry.
void fill_os_random(std::span<std::uint8_t> out,
                    runtime::SourceLocation location = runtime::SourceLocation::current());

// The diagnostic form of an operating-system error number:
// `Error { os_error: 5, description: "Input/output error" }`, without the
// description when the system has no text for the number.
std::string describe_os_error(int error_number);

}  // namespace tarvine_core
