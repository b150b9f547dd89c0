#!/usr/bin/env python3
"""ML-KEM-768 oracle for the tests: Python's `cryptography` (an independent implementation).

Input lines: seed(64 bytes, d||z) ek ct ss tampered_ct, hex; our values to check.
Output lines: ok|fail-reason, then a fresh encapsulation (ct ss) against that seed's key,
and the decapsulation of the tampered ciphertext (implicit rejection key).
Exit 77 when ML-KEM is not available.
"""
import sys

try:
    from cryptography.hazmat.primitives.asymmetric import mlkem
except Exception:
    sys.exit(77)

out = []
for line in open(sys.argv[1]):
    seed, ek, ct, ss, bad = (bytes.fromhex(x) for x in line.split())
    key = mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)
    status = "ok"
    if key.public_key().public_bytes_raw() != ek:
        status = "ek-mismatch"
    elif key.decapsulate(ct) != ss:
        status = "decaps-mismatch"
    fresh_ss, fresh_ct = key.public_key().encapsulate()
    out.append(" ".join([status, fresh_ct.hex(), fresh_ss.hex(), key.decapsulate(bad).hex()]))
open(sys.argv[2], "w").write("\n".join(out) + "\n")
