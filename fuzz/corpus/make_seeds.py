#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets: for the sealing and identity
targets, real blobs made with an independent implementation (the Python
`cryptography` package), so the fuzzers start from inputs that open; for the
contact-book targets, plaintexts at the record's size limits and scripts of
book operations. Run from fuzz/corpus."""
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


def record(name, pubkey, verified=0, root=None):
    flag = bytes([verified, 0]) if root is None else bytes([verified, 1]) + root
    return len(name).to_bytes(2, "big") + name + pubkey + flag


# Plaintexts with the longest name a record holds, and name lengths that run
# past the end (the target seals them itself).
longest = "\u20ac".encode() * 21845  # 65535 bytes of three-byte characters
assert len(longest) == 0xFFFF
write("contacts_reader", "name_65535_with_root",
      b"\x01" + record(longest, bytes([0xB1] * 32), root=bytes([0xB2] * 32)))
write("contacts_reader", "name_65535_then_record",
      b"\x01" + record(b"n" * 0xFFFF, bytes([0xB3] * 32), verified=1) + record(b"z", bytes([0xB4] * 32)))
write("contacts_reader", "name_65535_cut_in_key",
      b"\x01" + record(b"n" * 0xFFFF, bytes([0xB5] * 32))[:2 + 0xFFFF + 31])
write("contacts_reader", "name_length_past_end", b"\x01\xff\xff" + bytes([0x61] * 100))


# Scripts of the contact-book operations target (see contacts_ops_fuzz.cpp).
def pin(name, k):
    return b"\x00" + name + k


def establish(name, k):
    return b"\x01" + name + k


def root_of(name):
    return b"\x02" + name


SEAL, SEAL_GO_ON = b"\x03", b"\x07"


def short(text):
    assert len(text) < 0x40
    return bytes([len(text)]) + text


def again(index):
    return bytes([0x80 | index])


def long_name(length, fill):
    return bytes([0x7F, length - 65533]) + fill


def key(last):
    return bytes([last])


write("contacts_ops", "pin_root_seal", b"".join([
    pin(short(b"alice"), key(1)),
    pin(again(0), key(1)),
    pin(again(0), key(2)),
    establish(again(0), key(7)),
    root_of(again(0)),
    establish(again(0), key(8)),
    root_of(again(0)),
    SEAL_GO_ON,
    pin(again(0), key(2)),
    root_of(again(0)),
    root_of(short(b"bob")),
    establish(short(b"bob"), key(9)),
    pin(short(b""), b"\xff" + bytes(range(32))),
    pin(short(b"Alice"), key(1)),
    pin(short(b"alice\x00"), key(1)),
    pin(short("z\u00f6\U0001f600".encode()), key(3)),
    SEAL,
]))
write("contacts_ops", "name_65535", b"".join([
    pin(short(b"a"), key(3)),
    pin(long_name(65535, b"x"), key(4)),
    establish(again(1), key(5)),
    SEAL_GO_ON,
    root_of(again(1)),
    SEAL,
]))
write("contacts_ops", "name_65536", b"".join([
    pin(long_name(65536, b"y"), key(6)),
    SEAL,
]))
# Refused once the book checks names as they enter.
write("contacts_ops", "name_not_utf8", b"".join([
    pin(short(b"carol"), key(1)),
    pin(short(b"\xed\xa0\x80"), key(2)),
    SEAL,
]))
