#!/usr/bin/env python3
"""Writes a large rule pack for the benchmarks.

usage: large_pack.py OUT.qvr [OUT-names.txt]

About 200,000 domains (20,000 exact, 180,000 suffixes), 10,000 prefixes
(9,900 IPv4, 100 IPv6), 500 keywords and 200 regular expressions over 45
rule sets. Deterministic. The optional names file lists some names that hit
the suffix map, one per line, for lookups.
"""

import os
import random
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvr_writer as w  # noqa: E402

SYLLABLES = ["ka", "lo", "mi", "ne", "sto", "vra", "qui", "zen", "dor", "fal", "gri", "hub", "jet", "pix",
             "ron", "sar", "tel", "ulm", "vox", "wen", "yar", "cdn", "api", "img", "web", "app", "net"]
TLDS = ["com", "net", "org", "io", "cn", "de", "jp", "ru", "co.uk", "com.br", "xyz", "info"]


def name(rng):
    label = "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(2, 4)))
    if rng.random() < 0.3:
        label += str(rng.randint(0, 999))
    return label + "." + rng.choice(TLDS)


def main():
    out = sys.argv[1]
    rng = random.Random(20261214)
    names = [f"set-{i}" for i in range(45)]
    masks = [1 << rng.randrange(45) for _ in range(64)]
    domains = set()
    while len(domains) < 200_000:
        domains.add(name(rng))
    domains = sorted(domains)
    rng.shuffle(domains)
    exact = {d: rng.choice(masks) for d in domains[:20_000]}
    suffixes = {d: rng.choice(masks) for d in domains[20_000:]}
    keywords = []
    seen = set()
    while len(keywords) < 500:
        k = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(5, 9)))
        if k not in seen:
            seen.add(k)
            keywords.append((k, rng.choice(masks)))
    regexes = [(rf"(^|\.)trk{i}[0-9]*\.(com|net|{rng.choice(SYLLABLES)})$", rng.choice(masks)) for i in range(150)]
    regexes += [(rf"^ad[sv]?{i}-[a-z]+\.", rng.choice(masks)) for i in range(50)]
    prefixes = []
    for _ in range(9_900):
        length = rng.randint(8, 28)
        address = [rng.randrange(1, 224), rng.randrange(256), rng.randrange(256), rng.randrange(256)]
        prefixes.append((rng.choice(masks), 4, length, address))
    for _ in range(100):
        address = [0x20, 0x01, rng.randrange(256), rng.randrange(256)] + [0] * 12
        prefixes.append((rng.choice(masks), 6, rng.randint(24, 48), address))
    data = w.pack(w.default_metadata(names), exact=exact, suffixes=suffixes, keywords=keywords,
                  regexes=regexes, prefixes=prefixes)
    with open(out, "wb") as f:
        f.write(data)
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w") as f:
            for d in list(suffixes)[:1000]:
                f.write(f"www.{d}\n")


if __name__ == "__main__":
    main()
