#!/usr/bin/env python3
"""Writes the rule-pack fixtures the engine's tests read.

usage: fixtures.py OUTDIR

Writes OUTDIR/<name>.qvr for every fixture and OUTDIR/manifest.tsv with one
line "<name>\t<expected>" per pack, where expected is "ok" or the reader's
refusal (Malformed, Checksum, Metadata, InvalidRegex). Damaged packs are
listed in the order in which the reader tests their fault. OUTDIR/seeds/
holds the small packs without their digest, as seeds for the fuzzer.
"""

import copy
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qvr_writer as w  # noqa: E402

NAMES = ["default"]


def meta(**changes):
    m = w.default_metadata(NAMES)
    for path, value in changes.items():
        node = m
        keys = path.split("__")
        for k in keys[:-1]:
            node = node[k]
        node[keys[-1]] = value
    return m


def meta_json(m) -> bytes:
    return json.dumps(m).encode()


def ok_pack(**kw):
    return w.pack(meta(), **kw)


def bad_map() -> bytes:
    m = bytearray(w.fst_map({"example.com": 1}))
    m[16] ^= 0x01  # node byte changed: the map's own checksum no longer matches
    return bytes(m)


def lookups_pack():
    names = ["exact", "suffix", "keyword", "regex", "v4", "v6", "com", "nonascii",
             "keyword2", "upper", "regex2", "v4host", "v4all", "v4one", "v6doc"]
    bit = {n: 1 << i for i, n in enumerate(names)}
    return w.pack(
        w.default_metadata(names),
        exact={"example.com": bit["exact"]},
        suffixes={"example.com": bit["suffix"], "com": bit["com"], "bücher.de": bit["nonascii"],
                  "zero.example": 0},
        keywords=[("ample", bit["keyword"]), ("e.c", bit["keyword2"]), ("Upper", bit["upper"])],
        regexes=[(r"^ad[0-9]+\.", bit["regex"]), (r"tracker$", bit["regex2"])],
        prefixes=[(bit["v4"], 4, 8, [10, 0, 0, 0]), (bit["v4host"], 4, 8, [10, 1, 2, 3]),
                  (bit["v4all"], 4, 0, [0, 0, 0, 0]), (bit["v4one"], 4, 32, [192, 0, 2, 7]),
                  (bit["v6"], 6, 0, [0] * 16),
                  (bit["v6doc"], 6, 32, [0x20, 0x01, 0x0d, 0xb8] + [0] * 12)],
    )


ROUTER_NAMES = ["local-lan", "ads", "cn-direct", "streaming", "global-proxy", "acl-ai", "dl",
                "dns-direct", "dns-proxy", "pool-a-set", "pool-b-set", "acl-ai-egress"]


def router_metadata():
    m = w.default_metadata(
        ROUTER_NAMES,
        controlDomainSuffixes=["Control.Example."],
        directDomainSuffixes=["direct-suffix.example"],
        localRuleSets=["local-lan"],
        blockRuleSets=["ads"],
        directRuleSets=["cn-direct"],
        downloadRuleSets=["dl"],
        streamingRuleSets=["streaming"],
        proxyRuleSets=["global-proxy"],
        dnsDirectRuleSets=["dns-direct"],
        dnsProxyRuleSets=["dns-proxy"],
    )
    m["dnsPolicy"]["fakeIpBypassDomains"] = [" Bypass.Example. "]
    m["dnsPolicy"]["fakeIpBypassSuffixes"] = ["bypass-suffix.example"]
    return m


def router_pack(metadata=None):
    bit = {n: 1 << i for i, n in enumerate(ROUTER_NAMES)}
    return w.pack(
        metadata or router_metadata(),
        suffixes={
            "lan.example": bit["local-lan"], "ads.example": bit["ads"], "cn.example": bit["cn-direct"],
            "stream.example": bit["streaming"], "global.example": bit["global-proxy"],
            "ai-set.example": bit["acl-ai"], "dl.example": bit["dl"],
            "dnsdirect.example": bit["dns-direct"], "dnsproxy.example": bit["dns-proxy"],
            "pa.example": bit["pool-a-set"], "pb.example": bit["pool-b-set"],
            "control.example": bit["ads"], "probe.example": bit["pool-a-set"],
            "probeblock.example": bit["ads"], "direct.youtube.com": bit["cn-direct"],
            "lanblock.example": bit["local-lan"] | bit["ads"],
        },
        keywords=[("adserver", bit["ads"])],
        regexes=[(r"^tracker[0-9]+\.", bit["ads"])],
        prefixes=[(bit["ads"], 4, 24, [203, 0, 113, 0]), (bit["pool-b-set"], 4, 24, [198, 51, 100, 0]),
                  (bit["ads"], 4, 24, [192, 168, 50, 0]), (bit["cn-direct"], 4, 24, [8, 8, 8, 0]),
                  (bit["local-lan"], 4, 24, [93, 184, 216, 0]),
                  (bit["pool-a-set"], 6, 48, [0x20, 0x01, 0x0d, 0xb8, 0, 1] + [0] * 10)],
    )


def fst_keys_pack(outdir):
    """Many keys through the map writer: shared prefixes and suffixes, nodes
    with more than 32 and exactly 256 transitions, large outputs."""
    rng = random.Random(7)
    keys = {}
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-."
    for _ in range(3000):
        k = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 24)))
        keys[k.encode()] = rng.choice([1, 2, 3, 1 << 40, (1 << 64) - 1, rng.getrandbits(64)])
    for b in range(256):
        keys[b"w" + bytes([b])] = b + 1
    for b in range(40):
        keys[b"x" + bytes([0x41 + b]) + b"tail"] = 1 << (b % 64)
    keys[b"q"] = 0
    with open(os.path.join(outdir, "fst-keys.txt"), "w") as f:
        for k, v in sorted(keys.items()):
            f.write(f"{k.hex()}\t{v}\n")
    return w.pack(meta(), exact_bytes=w.fst_map(keys), suffixes={})


def fixtures(outdir):
    """(name, expected, bytes), damaged packs in the reader's order of tests."""
    base = ok_pack()
    body = base[:-32]
    wrong_trailer = base[:-1] + bytes([base[-1] ^ 1])
    big_meta = b" " * 2097153
    out = [
        # size
        ("size-39", "Malformed", bytes(39)),
        ("size-40-sealed", "Malformed", w.sealed(b"QVRULE1\0")),
        ("size-43-sealed", "Malformed", w.sealed(b"QVRULE1\0abc")),
        ("size-40-wrong-trailer", "Checksum", b"QVRULE1\0" + bytes(32)),
        # digest before anything else
        ("wrong-trailer", "Checksum", wrong_trailer),
        ("wrong-trailer-and-magic", "Checksum", b"QVRULE2\0" + wrong_trailer[8:]),
        # framing
        ("wrong-magic", "Malformed", w.sealed(b"QVRULE2\0" + body[8:])),
        ("metadata-length-over-limit", "Malformed",
         w.pack(metadata_bytes=big_meta)),
        ("metadata-length-past-body", "Malformed",
         w.sealed(b"QVRULE1\0" + (1000).to_bytes(4, "little") + b"{}")),
        # metadata
        ("metadata-empty", "Metadata", w.pack(metadata_bytes=b"")),
        ("metadata-extra-top-key", "Metadata", w.pack(meta(extra=1))),
        ("metadata-byte-order-mark", "Metadata", w.pack(metadata_bytes=b"\xef\xbb\xbf" + meta_json(meta()))),
        ("metadata-trailing-byte", "Metadata", w.pack(metadata_bytes=meta_json(meta()) + b"x")),
        ("metadata-duplicate-key", "Metadata",
         w.pack(metadata_bytes=meta_json(meta())[:-1] + b', "schemaVersion": 1}')),
        ("metadata-missing-key", "Metadata",
         w.pack(metadata_bytes=json.dumps({k: v for k, v in meta().items() if k != "dnsPolicy"}).encode())),
        ("schema-version-float", "Metadata",
         w.pack(metadata_bytes=meta_json(meta()).replace(b'"schemaVersion": 1', b'"schemaVersion": 1.0'))),
        ("schema-version-string", "Metadata", w.pack(meta(schemaVersion="1"))),
        ("schema-version-2", "Metadata", w.pack(meta(schemaVersion=2))),
        ("version-negative", "Metadata", w.pack(meta(clientRouting__version=-1))),
        ("version-over-u32", "Metadata", w.pack(meta(dnsPolicy__version=4294967296))),
        ("names-65", "Metadata", w.pack(w.default_metadata([f"n{i}" for i in range(65)]))),
        ("names-129-bytes", "Metadata", w.pack(w.default_metadata(["n" * 129]))),
        ("names-empty-name", "Metadata", w.pack(w.default_metadata([""]))),
        ("names-duplicate", "Metadata", w.pack(w.default_metadata(["a", "a"]))),
        ("names-none", "Metadata", w.pack(w.default_metadata([]))),
        ("client-routing-version-2", "Metadata", w.pack(meta(clientRouting__version=2))),
        ("client-routing-names-reordered", "Metadata",
         w.pack(dict(w.default_metadata(["a", "b"]), clientRouting=dict(
             w.default_metadata(["a", "b"])["clientRouting"], ruleSetNames=["b", "a"])))),
        ("client-routing-missing-key", "Metadata",
         w.pack(meta(clientRouting={k: v for k, v in meta()["clientRouting"].items() if k != "proxyRuleSets"}))),
        ("dns-mode", "Metadata", w.pack(meta(dnsPolicy__mode="fake-ip"))),
        ("dns-version-2", "Metadata", w.pack(meta(dnsPolicy__version=2))),
        ("dns-fake-range-16", "Metadata", w.pack(meta(dnsPolicy__fakeIpRange="198.18.0.0/16"))),
        ("dns-ipv6-strategy-caps", "Metadata", w.pack(meta(dnsPolicy__ipv6Strategy="IPV4_ONLY"))),
        ("dns-server-missing-address", "Metadata", w.pack(meta(dnsPolicy__localServers=[{"type": "udp"}]))),
        ("metadata-nesting-deep", "Metadata",
         w.pack(meta(clientRouting__x=json.loads("[" * 200 + "]" * 200)))),
        ("metadata-bad-and-map-bad", "Metadata", w.pack(meta(schemaVersion=2), exact_bytes=bad_map())),
        # maps
        ("exact-map-length-past-body", "Malformed",
         w.sealed(body[:12 + len(meta_json(meta()))] + (10 ** 6).to_bytes(4, "little"))),
        ("exact-map-damaged", "Malformed", ok_pack(exact_bytes=bad_map())),
        ("suffix-map-damaged", "Malformed", ok_pack(suffix_bytes=bad_map())),
        ("suffix-map-truncated", "Malformed", ok_pack(suffix_bytes=w.fst_map({"a": 1})[:-1])),
        # string tables
        ("keyword-254", "Malformed", ok_pack(keywords=[("k" * 254, 1)])),
        ("keyword-empty", "Malformed", ok_pack(keywords=[("", 1)])),
        ("keyword-not-utf8", "Malformed", ok_pack(keywords=[(b"\xff\xfe", 1)])),
        ("keyword-mask-0", "Malformed", ok_pack(keywords=[("k", 0)])),
        ("keywords-16385", "Malformed", ok_pack(keywords=[("k", 1)] * 16385)),
        ("regex-4097", "Malformed", ok_pack(regexes=[("a" * 4097, 1)])),
        ("regex-bad-and-keyword-bad", "Malformed", ok_pack(keywords=[("", 1)], regexes=[("(", 1)])),
        ("regex-unbalanced", "InvalidRegex", ok_pack(regexes=[("a(b", 1)])),
        ("regex-bad-and-prefix-bad", "InvalidRegex",
         ok_pack(regexes=[("(", 1)], prefixes=[(1, 5, 0, [0] * 16)])),
        # prefix table
        ("prefix-v4-33", "Malformed", ok_pack(prefixes=[(1, 4, 33, [10, 0, 0, 0])])),
        ("prefix-v4-fifth-byte", "Malformed", ok_pack(prefixes=[(1, 4, 8, [10, 0, 0, 0, 1])])),
        ("prefix-v6-129", "Malformed", ok_pack(prefixes=[(1, 6, 129, [0] * 16)])),
        ("prefix-family-5", "Malformed", ok_pack(prefixes=[(1, 5, 8, [10])])),
        ("prefix-mask-0", "Malformed", ok_pack(prefixes=[(0, 4, 8, [10])])),
        ("prefixes-65537", "Malformed", ok_pack(prefixes=[(1, 4, 8, [10])] * 65537)),
        ("prefix-table-cut", "Malformed", ok_pack(tables_bytes=w.masked_strings([]) * 2 + b"\x01\0\0\0" + bytes(20))),
        ("byte-after-prefixes", "Malformed", ok_pack(tail=b"\0")),
        # accepted edges
        ("minimal", "ok", base),
        ("metadata-whitespace-around", "ok", w.pack(metadata_bytes=b" \n\t" + meta_json(meta()) + b" \r\n ")),
        ("metadata-extra-inner-keys", "ok",
         w.pack(meta(clientRouting__x=[1, {"y": None}], dnsPolicy__x=True,
                     dnsPolicy__localServers=[{"type": "udp", "address": "127.0.0.1", "port": 5353}]))),
        ("metadata-repeated-source-key", "ok",
         w.pack(metadata_bytes=meta_json(meta()).replace(
             b'"sourceRuleJsonSha256": {', b'"sourceRuleJsonSha256": {"rules.json": "x", '))),
        ("names-64", "ok", w.pack(w.default_metadata([f"n{i}" for i in range(64)]))),
        ("names-128-bytes", "ok", w.pack(w.default_metadata(["n" * 128]))),
        ("names-case", "ok", w.pack(w.default_metadata(["Ads", "ads"]))),
        ("dns-version-4", "ok", w.pack(meta(dnsPolicy__version=4))),
        ("keyword-253", "ok", ok_pack(keywords=[("k" * 253, 1)])),
        ("regex-4096", "ok", ok_pack(regexes=[("a" * 4096, 1)])),
        ("keywords-16384", "ok", ok_pack(keywords=[("k", 1)] * 16384)),
        ("prefixes-65536", "ok", ok_pack(prefixes=[(1, 4, 8, [10])] * 65536)),
        ("prefix-host-bits", "ok", ok_pack(prefixes=[(1, 4, 8, [10, 1, 2, 3])])),
        ("map-value-zero", "ok", ok_pack(exact={"zero.example": 0})),
        ("unknown-rule-set-in-routing", "ok", w.pack(meta(clientRouting__blockRuleSets=["nope"]))),
        ("servers-encrypted-only", "ok",
         w.pack(meta(dnsPolicy__localServers=[{"type": "https", "address": "1.1.1.1"},
                                              {"type": "tls", "address": "8.8.8.8"}]))),
        ("servers-mixed", "ok",
         w.pack(meta(dnsPolicy__localServers=[
             {"type": "UDP", "address": "9.9.9.9"}, {"type": "udp", "address": "1.1.1.1:53"},
             {"type": "udp", "address": "dns.example"}, {"type": "udp", "address": " 1.0.0.1"},
             {"type": "udp", "address": "[::2]"}, {"type": "udp", "address": "1.1.1.1"},
             {"type": "udp", "address": "::1"}, {"type": "udp", "address": "8.8.8.8"},
             {"type": "udp", "address": "8.8.4.4"}, {"type": "udp", "address": "9.9.9.10"}]))),
        ("lookups", "ok", lookups_pack()),
        ("router", "ok", router_pack()),
        ("fst-keys", "ok", fst_keys_pack(outdir)),
    ]
    return out


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    seeds = os.path.join(outdir, "seeds")
    os.makedirs(seeds, exist_ok=True)
    lines = []
    for name, expected, data in fixtures(outdir):
        with open(os.path.join(outdir, name + ".qvr"), "wb") as f:
            f.write(data)
        lines.append(f"{name}\t{expected}\n")
        if len(data) <= 65536:
            # Fuzz seeds are bodies without the digest; the fuzzer seals them.
            with open(os.path.join(seeds, name), "wb") as f:
                f.write(data[:-32])
    with open(os.path.join(outdir, "manifest.tsv"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
