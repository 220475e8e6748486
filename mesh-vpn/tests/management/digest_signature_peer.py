#!/usr/bin/python3
"""An independent signer and verifier of management records for the tests:
Ed25519 (Python's cryptography package) over the BLAKE3-256 digest of a
file, the digest taken by the b3sum program.

  sign <seed hex> <file>            -> prints the signature in hex
  verify <public hex> <sig hex> <file> -> prints "valid" or "invalid"
"""
import subprocess
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey,
    Ed25519PublicKey,
)


def digest(path):
    out = subprocess.run(["b3sum", "--no-names", path], check=True, capture_output=True, text=True)
    return bytes.fromhex(out.stdout.strip())


def main():
    if sys.argv[1] == "sign":
        key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
        print(key.sign(digest(sys.argv[3])).hex())
    else:
        key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[2]))
        try:
            key.verify(bytes.fromhex(sys.argv[3]), digest(sys.argv[4]))
            print("valid")
        except InvalidSignature:
            print("invalid")


if __name__ == "__main__":
    main()
