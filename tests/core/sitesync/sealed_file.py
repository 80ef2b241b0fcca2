#!/usr/bin/python3
"""The sealed site-list file, written and read with Debian's argon2-cffi and cryptography, apart
from the program's own code, to check its bytes.

  sealed_file.py seal PASSPHRASE PAYLOAD_FILE OUT_FILE   writes a sealed file of the payload text
  sealed_file.py open PASSPHRASE IN_FILE                 prints the payload of a sealed file
"""
import os
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

MAGIC = b"JYRSYNC1"


def key_of(passphrase: bytes, salt: bytes) -> bytes:
    # Argon2id version 0x13, 2 passes, 19,456 KiB, one lane, 32 bytes.
    return hash_secret_raw(passphrase, salt, time_cost=2, memory_cost=19456, parallelism=1, hash_len=32,
                           type=Type.ID, version=19)


def seal(passphrase: bytes, payload: bytes) -> bytes:
    salt, nonce = os.urandom(16), os.urandom(12)
    return MAGIC + salt + nonce + ChaCha20Poly1305(key_of(passphrase, salt)).encrypt(nonce, payload, b"")


def open_file(passphrase: bytes, data: bytes) -> bytes:
    if len(data) < 52 or data[:8] != MAGIC:
        raise SystemExit("not a sealed site list")
    salt, nonce, sealed = data[8:24], data[24:36], data[36:]
    return ChaCha20Poly1305(key_of(passphrase, salt)).decrypt(nonce, sealed, b"")


def main() -> None:
    what, passphrase = sys.argv[1], os.fsencode(sys.argv[2])
    if what == "seal":
        with open(sys.argv[3], "rb") as f:
            payload = f.read()
        with open(sys.argv[4], "wb") as f:
            f.write(seal(passphrase, payload))
    elif what == "open":
        with open(sys.argv[3], "rb") as f:
            sys.stdout.buffer.write(open_file(passphrase, f.read()))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
