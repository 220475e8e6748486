#!/usr/bin/python3
"""Independent peer for the relay crypto tests.

Reads one request per line from standard input and writes one answer per line.
Hex arguments; "-" stands for the empty byte string. Curve arithmetic is done
here with plain integers; everything else uses the `cryptography` package.
"""
import base64
import hashlib
import os
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

P = 2**255 - 19
D = (-121665 * pow(121666, P - 2, P)) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)
LABEL = b"pirvola-aes-key-v1"
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def decompress(encoded):
    """x for the encoded point, or None; y is taken modulo p, as we accept it."""
    y = (int.from_bytes(encoded, "little") & (2**255 - 1)) % P
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P
    x2 = u * pow(v, P - 2, P) % P
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P != 0:
        return None
    if (x & 1) != (encoded[31] >> 7) and x != 0:
        x = P - x
    return x


def montgomery_u(encoded):
    y = (int.from_bytes(encoded, "little") & (2**255 - 1)) % P
    return ((1 + y) * pow((1 - y) % P, P - 2, P) % P).to_bytes(32, "little")


def clamped(digest):
    h = bytearray(digest[:32])
    h[0] &= 248
    h[31] &= 63
    h[31] |= 64
    return bytes(h)


def x25519_secret_of_seed(seed):
    return clamped(hashlib.sha512(seed).digest())


def aes_key(secret, peer_public):
    shared = X25519PrivateKey.from_private_bytes(secret).exchange(X25519PublicKey.from_public_bytes(peer_public))
    return HKDF(hashes.SHA256(), 32, None, LABEL).derive(shared)


def handle(words):
    op, args = words[0], [unhex(w) for w in words[1:]]
    if op == "decompress":
        x = decompress(args[0])
        return "bad" if x is None else "ok " + x.to_bytes(32, "little").hex()
    if op == "mont":
        return montgomery_u(args[0]).hex()
    if op == "verify":
        try:
            Ed25519PublicKey.from_public_bytes(args[0]).verify(args[1], args[2])
            return "ok"
        except InvalidSignature:
            return "bad"
    if op == "x25519-secret":
        return x25519_secret_of_seed(args[0]).hex()
    if op == "seal":
        # Seal for an Ed25519 identity under a fresh ephemeral X25519 key.
        ephemeral = X25519PrivateKey.generate()
        key = aes_key(ephemeral.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption()), montgomery_u(args[0]))
        nonce = os.urandom(12)
        return (ephemeral.public_key().public_bytes(*RAW) + nonce + AESGCM(key).encrypt(nonce, args[1], None)).hex()
    if op == "open":
        # Open as the identity with the given Ed25519 seed.
        payload = args[1]
        key = aes_key(x25519_secret_of_seed(args[0]), payload[:32])
        try:
            return AESGCM(key).decrypt(payload[32:44], payload[44:], None).hex() or "-"
        except InvalidTag:
            return "err"
    if op == "gcm":
        key, nonce, plaintext = args
        return AESGCM(key).encrypt(nonce, plaintext, None).hex()
    if op == "gcm-aad":
        key, nonce, aad, plaintext = args
        return AESGCM(key).encrypt(nonce, plaintext, aad).hex()
    if op == "seeded-x25519":
        # SHA-256 of a seed and a 2-byte index (given as hex), clamped; then its public key.
        secret = clamped(hashlib.sha256(args[0] + args[1]).digest())
        public = X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(*RAW)
        return secret.hex() + " " + public.hex()
    if op == "b64":
        return base64.b64encode(args[0]).decode() or "-"
    if op == "hkdf":
        return HKDF(hashes.SHA256(), 32, None, LABEL).derive(args[0]).hex()
    return "unknown"


for line in sys.stdin:
    if line.strip():
        print(handle(line.split()), flush=True)
