// tarvine_core: protection of a user's long-term secrets at rest.
//
//   crypto    seal_at_rest / open_at_rest: any byte string under a 32-byte
//             storage key and a record label
//   identity  the Ed25519 signing identity and its sealed form
//   contacts  the contact book (trust-on-first-use pinning, a write-once
//             pairwise root per contact) and its sealed form
//   panic     runtime::Panic, the one unrecoverable error, and checked sums
#pragma once

#include "tarvine/contacts.hpp"
#include "tarvine/crypto.hpp"
#include "tarvine/identity.hpp"
#include "tarvine/panic.hpp"
