#!/usr/bin/env python3
"""Writes the rule pack the daemon embeds, from the committed source list.

usage: make_bundled_pack.py SOURCES.json OUT.qvr OUT_DIGEST.h

OUT_DIGEST.h names the pack's SHA-256, so the object that embeds the pack is
rebuilt (and never taken from a compiler cache) when the pack changes.
"""

import hashlib
import ipaddress
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "tools", "rulepack_writer"))
import qvr_writer as w  # noqa: E402


def main():
    sources_path, out_path, digest_path = sys.argv[1:4]
    with open(sources_path, encoding="utf-8") as f:
        src = json.load(f)
    names = src["ruleSetNames"]
    bit = {n: 1 << i for i, n in enumerate(names)}

    def mask(sets):
        value = 0
        for name in sets:
            value |= bit[name]
        return value

    metadata = w.default_metadata(names, **src["clientRouting"])
    metadata["dnsPolicy"]["localServers"] = [{"type": "udp", "address": a} for a in src["localResolvers"]]
    prefixes = []
    for text, sets in src["prefixes"]:
        net = ipaddress.ip_network(text)
        prefixes.append((mask(sets), net.version, net.prefixlen, list(net.network_address.packed)))
    data = w.pack(metadata,
                  exact={k: mask(v) for k, v in src["exact"].items()},
                  suffixes={k: mask(v) for k, v in src["suffixes"].items()},
                  prefixes=prefixes)
    with open(out_path, "wb") as f:
        f.write(data)
    with open(digest_path, "w", encoding="ascii") as f:
        f.write("#pragma once\n#define QV_BUNDLED_RULES_SHA256 \"%s\"\n" % hashlib.sha256(data).hexdigest())


if __name__ == "__main__":
    main()
