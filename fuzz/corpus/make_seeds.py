#!/usr/bin/env python3
"""Writes the seed inputs of the sealing and identity fuzz targets: real
blobs made with an independent implementation (the Python `cryptography`
package), so the fuzzers start from inputs that open. Run from fuzz/corpus."""
import os
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

NONCE = bytes([0xA7] * 12)


def seal_at_rest(key, label, plaintext, salt):
    subkey = HKDF(hashes.SHA256(), 32, salt, b"tarvine/v1/at-rest/" + label).derive(key)
    return salt + ChaCha20Poly1305(subkey).encrypt(NONCE, plaintext, label)


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


key = bytes([0x24] * 32)
for name, label, plaintext in [
    ("empty_label_empty_plaintext", b"", b""),
    ("leak_label", b"leak-test/v1", bytes([0x5A] * 64)),
    ("identity_label_seed", b"tarvine/identity-at-rest/v1", bytes(range(32))),
]:
    blob = seal_at_rest(key, label, plaintext, bytes(range(16)))
    write("open_at_rest", name, key + bytes([len(label)]) + label + blob)
write("open_at_rest", "short_blob", key + bytes([3]) + b"abc" + bytes(20))

storage_key = bytes([0x71] * 32)
label = b"tarvine/identity-at-rest/v1"
write("identity_reader", "sealed_zero_seed", seal_at_rest(storage_key, label, bytes(32), bytes(16)))
write("identity_reader", "sealed_seed", seal_at_rest(storage_key, label, bytes(range(32)), bytes([9] * 16)))
write("identity_reader", "sealed_33_bytes", seal_at_rest(storage_key, label, bytes(33), bytes(16)))
write("identity_reader", "seed_32", bytes([0x9D] * 32))
write("identity_reader", "seed_31", bytes([0x9D] * 31))
write("identity_reader", "empty", b"")
