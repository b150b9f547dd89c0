#!/usr/bin/env python3
"""Writes the rule packs of the engine road tests.

usage: road_pack.py OUT.qvr [moved]

Names (suffix rules): direct.test goes direct (its DNS to the local resolver),
blocked.test is blocked, b.test goes to the pool of rule set "pool-b-set";
every other name goes to the main pool. The local resolver is 127.0.0.1.
The "moved" pack is the same but for direct.test, which it gives to the pool
of rule set "pool-c-set" (what a live update that moves a name installs).
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "rulepack_writer"))
import qvr_writer as w  # noqa: E402

NAMES = ["road-direct", "road-block", "pool-b-set"]


def main():
    moved = len(sys.argv) > 2 and sys.argv[2] == "moved"
    names = NAMES + (["pool-c-set"] if moved else [])
    bit = {n: 1 << i for i, n in enumerate(names)}
    metadata = w.default_metadata(
        names,
        directRuleSets=["road-direct"],
        dnsDirectRuleSets=["road-direct"],
        blockRuleSets=["road-block"],
    )
    data = w.pack(metadata, suffixes={
        "direct.test": bit["pool-c-set"] if moved else bit["road-direct"],
        "blocked.test": bit["road-block"],
        "b.test": bit["pool-b-set"],
    })
    with open(sys.argv[1], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
