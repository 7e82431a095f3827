// Linked into a second build of sealaudit: every draw from the OS random
// source gives the same bytes, so two seals of one input come out equal and
// the non-determinism check has to fail.
#include "core/tests/unit/fake_getrandom.hpp"

namespace {
[[maybe_unused]] const bool armed = (fake_getrandom::constant(0x00), true);
}  // namespace
