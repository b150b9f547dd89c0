"""The device-bound configuration envelope ("encrypted-app-v1"), sealed the way
the service does it, written apart from the application's code: RSA-OAEP with
SHA-256 (MGF1-SHA-256, no label) wraps a fresh AES-256-GCM content key; the
authenticated data is a JSON object binding key id, request nonce, platform
and validity period.

`fault` names one deliberate defect, so a test can reach each refusal the
client must make; None seals a correct envelope."""

import base64
import hashlib
import json
import os
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ALGORITHM = "rsa-oaep-256+a256gcm/v1"

FAULTS = [
    "wrong_key_id", "replayed_nonce", "wrong_platform", "wrong_algorithm",
    "issued_future_20s", "issued_future_40s", "expired_20s", "expired_40s", "issued_equals_expires",
    "aad_edited", "aad_version_string", "aad_version_2", "aad_not_json", "missing_iv", "iv_16",
    "noncanonical_base64", "tag_flipped", "plaintext_not_json", "short_content_key",
    "missing_issued_at", "bad_mode",
]


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def key_id_of(spki_der: bytes) -> str:
    return b64url(hashlib.sha256(spki_der).digest())


def seal(plaintext, public_key_b64, request_nonce, fault=None, previous_nonce=None):
    """Seals `plaintext` (any JSON value) for the device key in `public_key_b64`."""
    spki = base64.b64decode(public_key_b64, validate=True)
    public_key = serialization.load_der_public_key(spki)
    now = int(time.time() * 1000)
    issued, expires = now, now + 300_000
    if fault == "issued_future_20s":
        issued, expires = now + 20_000, now + 320_000
    elif fault == "issued_future_40s":
        issued, expires = now + 40_000, now + 340_000
    elif fault == "expired_20s":
        issued, expires = now - 300_000, now - 20_000
    elif fault == "expired_40s":
        issued, expires = now - 300_000, now - 40_000
    elif fault == "issued_equals_expires":
        issued = expires = now
    binding = {
        "algorithm": "aes-cbc/v0" if fault == "wrong_algorithm" else ALGORITHM,
        "keyId": key_id_of(b"another device") if fault == "wrong_key_id" else key_id_of(spki),
        "requestNonce": previous_nonce if fault == "replayed_nonce" and previous_nonce else request_nonce,
        "platform": "windows" if fault == "wrong_platform" else "macos",
        "issuedAt": issued,
        "expiresAt": expires,
    }
    aad_object = {"version": 1, **binding}
    if fault == "aad_version_string":
        aad_object["version"] = "1"
    elif fault == "aad_version_2":
        aad_object["version"] = 2
    aad = json.dumps(aad_object, separators=(",", ":")).encode()
    if fault == "aad_not_json":
        aad = b"not json at all"

    content_key = os.urandom(16 if fault == "short_content_key" else 32)
    iv = os.urandom(12)
    body = b"{not json" if fault == "plaintext_not_json" else json.dumps(plaintext).encode()
    sealed = AESGCM(content_key if len(content_key) == 32 else content_key * 2).encrypt(iv, body, aad)
    ciphertext, tag = sealed[:-16], sealed[-16:]
    wrapped = public_key.encrypt(content_key, padding.OAEP(mgf=padding.MGF1(hashes.SHA256()),
                                                           algorithm=hashes.SHA256(), label=None))
    if fault == "aad_edited":
        # Same meaning once parsed, different bytes: authentication must fail.
        aad = json.dumps(aad_object, separators=(", ", ": ")).encode()
    if fault == "tag_flipped":
        tag = bytes([tag[0] ^ 0x01]) + tag[1:]
    encryption = dict(binding)
    encryption.update({
        "aad": b64(aad),
        "wrappedKey": b64(wrapped),
        "iv": b64(os.urandom(16) if fault == "iv_16" else iv),
        "tag": b64(tag),
        "ciphertext": b64(ciphertext),
    })
    if fault == "missing_iv":
        del encryption["iv"]
    if fault == "missing_issued_at":
        del encryption["issuedAt"]
    if fault == "noncanonical_base64":
        # 12 bytes encode to 16 characters with no padding; a 13-byte value
        # ends in "==" and its last data character may carry unused bits.
        encryption["iv"] = non_canonical(iv + b"\x00")
    return {"mode": "plain-v0" if fault == "bad_mode" else "encrypted-app-v1", "encryption": encryption}


def non_canonical(data: bytes) -> str:
    """Base64 of `data` with non-zero unused bits in its last character."""
    text = b64(data)
    assert text.endswith("=")
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    stem = text.rstrip("=")
    last = alphabet.index(stem[-1]) | 1
    return stem[:-1] + alphabet[last] + text[len(stem):]
