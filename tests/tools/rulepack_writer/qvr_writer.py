#!/usr/bin/env python3
"""Writes rule packs (".qvr") for tests and benchmarks.

Built from the file format alone: the body is magic "QVRULE1\\0", the metadata
JSON with its u32 length, the exact-domain and domain-suffix maps (version-3
finite-state-transducer maps, each with its u32 length), the keyword and
regular-expression tables, the prefix table, then the SHA-256 of all of that.
Every part can be replaced by raw bytes so tests can build damaged packs.
"""

import hashlib
import json
import struct

COMMON_INPUTS = b"te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG"
assert len(COMMON_INPUTS) == 63


def crc32c(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x82F63B78 if crc & 1 else crc >> 1
    return crc ^ 0xFFFFFFFF


_CRC_TABLE = []
for _i in range(256):
    _c = _i
    for _ in range(8):
        _c = (_c >> 1) ^ 0x82F63B78 if _c & 1 else _c >> 1
    _CRC_TABLE.append(_c)


def crc32c_fast(data: bytes) -> int:
    crc = 0xFFFFFFFF
    table = _CRC_TABLE
    for byte in data:
        crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF]
    return crc ^ 0xFFFFFFFF


def masked_crc32c(data: bytes) -> int:
    c = crc32c_fast(data)
    return (((c >> 15) | (c << 17)) + 0xA282EAD8) & 0xFFFFFFFF


def _width(value: int) -> int:
    return 0 if value == 0 else (value.bit_length() + 7) // 8


def _le(value: int, width: int) -> bytes:
    return value.to_bytes(width, "little") if width else b""


class _Node:
    __slots__ = ("final", "final_output", "trans")

    def __init__(self):
        self.final = False
        self.final_output = 0
        self.trans = []  # [input, output, target address or None]


class FstBuilder:
    """Minimal acyclic transducer from keys given in ascending byte order.

    Outputs are pushed towards the root (the smaller of two outputs stays on
    the shared transition), and equal nodes are written once.
    """

    def __init__(self):
        self.out = bytearray(16)
        struct.pack_into("<QQ", self.out, 0, 3, 0)
        self.stack = [_Node()]
        self.last = None
        self.registry = {}
        self.count = 0

    def insert(self, key: bytes, value: int):
        if self.last is not None and key <= self.last:
            raise ValueError("keys must be unique and ascending")
        if not 0 <= value < 1 << 64:
            raise ValueError("value out of range")
        prefix = 0
        if self.last is not None:
            while prefix < min(len(key), len(self.last)) and key[prefix] == self.last[prefix]:
                prefix += 1
        self._freeze_from(prefix)
        for i in range(prefix):
            t = self.stack[i].trans[-1]
            common = min(t[1], value)
            rest = t[1] - common
            t[1] = common
            value -= common
            if rest:
                child = self.stack[i + 1]
                if child.final:
                    child.final_output += rest
                for tr in child.trans:
                    tr[1] += rest
        if prefix == len(key):
            node = self.stack[prefix]
            node.final = True
            node.final_output = value
        else:
            for i in range(prefix, len(key)):
                self.stack[i].trans.append([key[i], 0, None])
                self.stack.append(_Node())
            self.stack[prefix].trans[-1][1] = value
            self.stack[-1].final = True
        self.last = key
        self.count += 1

    def _freeze_from(self, depth: int):
        while len(self.stack) > depth + 1:
            node = self.stack.pop()
            self.stack[-1].trans[-1][2] = self._compile(node)

    def _compile(self, node: _Node, is_root=False) -> int:
        if node.final and not node.trans and node.final_output == 0 and not is_root:
            return 0
        key = (node.final, node.final_output, tuple((a, b, c) for a, b, c in node.trans))
        if not is_root and key in self.registry:
            return self.registry[key]
        address = self._write(node)
        self.registry[key] = address
        return address

    def _write(self, node: _Node) -> int:
        out = self.out
        start = len(out)
        n = len(node.trans)
        if not node.final and n == 1:
            inp, output, target = node.trans[0]
            code = COMMON_INPUTS.find(bytes([inp])) + 1
            explicit = b"" if code else bytes([inp])
            if output == 0 and target != 0 and target == start - 1:
                out += explicit + bytes([0xC0 | code])
            else:
                delta = 0 if target == 0 else start - target
                tsize = max(1, _width(delta))
                osize = _width(output)
                out += _le(output, osize) + _le(delta, tsize) + bytes([tsize << 4 | osize]) + explicit
                out += bytes([0x80 | code])
            return len(out) - 1
        deltas = [0 if t == 0 else start - t for _, _, t in node.trans]
        outputs = [o for _, o, _ in node.trans]
        tsize = max([1] + [_width(d) for d in deltas]) if n else 0
        osize = max([_width(o) for o in outputs] + [_width(node.final_output) if node.final else 0])
        if node.final:
            out += _le(node.final_output, osize)
        for i in reversed(range(n)):
            out += _le(outputs[i], osize)
        for i in reversed(range(n)):
            out += _le(deltas[i], tsize)
        for i in reversed(range(n)):
            out.append(node.trans[i][0])
        if n > 32:
            index = bytearray([255] * 256)
            for i, (inp, _, _) in enumerate(node.trans):
                index[inp] = i
            out += index
        out.append(tsize << 4 | osize)
        flag = 0x40 if node.final else 0
        if 1 <= n <= 63:
            out.append(flag | n)
        else:
            out.append(1 if n == 256 else n)
            out.append(flag)
        return len(out) - 1

    def finish(self) -> bytes:
        self._freeze_from(0)
        root = self.stack[0]
        if root.final and not root.trans and root.final_output == 0:
            address = 0
        else:
            address = self._compile(root, is_root=True)
        body = bytes(self.out) + struct.pack("<QQ", self.count, address)
        return body + struct.pack("<I", masked_crc32c(body))


def fst_map(entries) -> bytes:
    """entries: dict or iterable of (key: str|bytes, value: int)."""
    items = entries.items() if isinstance(entries, dict) else entries
    keys = sorted((k.encode() if isinstance(k, str) else k, v) for k, v in items)
    builder = FstBuilder()
    for k, v in keys:
        builder.insert(k, v)
    return builder.finish()


def masked_strings(entries) -> bytes:
    """entries: (text: str|bytes, mask) pairs; text written as given."""
    out = bytearray(struct.pack("<I", len(entries)))
    for text, mask in entries:
        raw = text.encode() if isinstance(text, str) else text
        out += struct.pack("<QH", mask, len(raw)) + raw
    return bytes(out)


def prefix_table(entries) -> bytes:
    """entries: (mask, family, prefix_length, address bytes (4 or 16)) tuples."""
    out = bytearray(struct.pack("<I", len(entries)))
    for mask, family, length, address in entries:
        out += struct.pack("<QBB", mask, family, length) + bytes(address).ljust(16, b"\0")
    return bytes(out)


def default_metadata(names, **client_routing_lists):
    routing = {
        "version": 1,
        "controlDomainSuffixes": [],
        "directDomainSuffixes": [],
        "localRuleSets": [],
        "blockRuleSets": [],
        "directRuleSets": [],
        "downloadRuleSets": [],
        "streamingRuleSets": [],
        "proxyRuleSets": [],
        "dnsDirectRuleSets": [],
        "dnsProxyRuleSets": [],
        "ruleSetNames": list(names),
    }
    routing.update(client_routing_lists)
    return {
        "schemaVersion": 1,
        "sourceContentHash": "0" * 64,
        "sourceManifestSha256": "1" * 64,
        "sourceRuleJsonSha256": {"rules.json": "2" * 64},
        "ruleSetNames": list(names),
        "clientRouting": routing,
        "dnsPolicy": {
            "mode": "split-fake-ip",
            "version": 3,
            "fakeIpRange": "198.18.0.0/15",
            "ipv6Strategy": "ipv4_only",
            "localServers": [{"type": "udp", "address": "127.0.0.1"}],
            "fakeIpBypassDomains": [],
            "fakeIpBypassSuffixes": [],
        },
    }


def pack(metadata=None, exact=None, suffixes=None, keywords=(), regexes=(), prefixes=(),
         *, metadata_bytes=None, exact_bytes=None, suffix_bytes=None, tables_bytes=None,
         magic=b"QVRULE1\0", tail=b"", trailer=None) -> bytes:
    """A whole file. Raw *_bytes replace the encoded part; trailer replaces the digest."""
    if metadata_bytes is None:
        metadata_bytes = json.dumps(metadata if metadata is not None else default_metadata(["default"])).encode()
    if exact_bytes is None:
        exact_bytes = fst_map(exact or {})
    if suffix_bytes is None:
        suffix_bytes = fst_map(suffixes or {})
    if tables_bytes is None:
        tables_bytes = masked_strings(list(keywords)) + masked_strings(list(regexes)) + prefix_table(list(prefixes))
    body = (magic + struct.pack("<I", len(metadata_bytes)) + metadata_bytes
            + struct.pack("<I", len(exact_bytes)) + exact_bytes
            + struct.pack("<I", len(suffix_bytes)) + suffix_bytes + tables_bytes + tail)
    return body + (trailer if trailer is not None else hashlib.sha256(body).digest())


def sealed(body: bytes) -> bytes:
    """Any bytes followed by their SHA-256 (a file whose only virtue is its digest)."""
    return body + hashlib.sha256(body).digest()
