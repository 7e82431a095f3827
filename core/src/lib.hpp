// tarvine_core: protection of a user's long-term secrets at rest.
//
//   crypto    seal_at_rest / open_at_rest: any byte string under a 32-byte
//             storage key and a record label
//   identity  the Ed25519 signing identity and its sealed form
//   contacts  the contact book (trust-on-first-use pinning, a write-once
//             pairwise root per contact) and its sealed form
#pragma once

#include "core/src/contacts.hpp"
#include "core/src/crypto.hpp"
#include "core/src/identity.hpp"
