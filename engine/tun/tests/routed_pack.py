#!/usr/bin/env python3
"""Writes the rule pack of the routed data-plane tests.

usage: routed_pack.py OUT.qvr

Names under "direct.test" go direct (and their questions to the resolver),
"blocked.test" is blocked, "proxied.test" goes to the pool of the "pool-a"
rule set and "other.test" to "pool-b"; 203.0.113.66 is blocked by address.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "tests", "tools", "rulepack_writer"))
import qvr_writer as w  # noqa: E402

NAMES = ["blocked", "direct", "pool-a", "pool-b"]


def main():
    bit = {n: 1 << i for i, n in enumerate(NAMES)}
    metadata = w.default_metadata(
        NAMES,
        blockRuleSets=["blocked"],
        directRuleSets=["direct"],
        dnsDirectRuleSets=["direct"],
    )
    data = w.pack(
        metadata,
        suffixes={
            "blocked.test": bit["blocked"],
            "direct.test": bit["direct"],
            "proxied.test": bit["pool-a"],
            "other.test": bit["pool-b"],
        },
        prefixes=[(bit["blocked"], 4, 32, [203, 0, 113, 66])],
    )
    out = sys.argv[1]
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
