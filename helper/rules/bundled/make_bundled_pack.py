#!/usr/bin/env python3
"""Writes the rule pack the daemon embeds, from the committed source list and
the country database of Debian's geoip-database package.

usage: make_bundled_pack.py SOURCES.json GEOIP.dat SERVICE_ORIGIN OUT.qvr OUT_DIGEST.h

SOURCES.json names the rule sets, the routing table and the local rules;
GEOIP.dat (the legacy GeoIP country edition) gives the IPv4 ranges of each
country in "countryRuleSets", read through Debian's libGeoIP. SERVICE_ORIGIN's
host joins the control domain suffixes, as in the application's own table.
OUT_DIGEST.h names the pack's SHA-256, so the object that embeds the pack is
rebuilt (and never taken from a compiler cache) when the pack changes.
"""

import ctypes
import ctypes.util
import hashlib
import ipaddress
import json
import os
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tests", "tools", "rulepack_writer"))
import qvr_writer as w  # noqa: E402

GEOIP_STANDARD = 0


class GeoIPLookup(ctypes.Structure):
    """What a lookup reports beside its answer: the prefix length of the block."""
    _fields_ = [("netmask", ctypes.c_int)]


def fail(text):
    sys.exit("make_bundled_pack.py: " + text)


def country_ranges(database, countries):
    """{country code: [IPv4Network]} for the given codes, each list collapsed."""
    name = ctypes.util.find_library("GeoIP") or "libGeoIP.so.1"
    try:
        lib = ctypes.CDLL(name)
    except OSError:
        fail("libGeoIP is missing (Debian package libgeoip1)")
    lib.GeoIP_open.restype = ctypes.c_void_p
    lib.GeoIP_open.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.GeoIP_id_by_ipnum_gl.restype = ctypes.c_int
    lib.GeoIP_id_by_ipnum_gl.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(GeoIPLookup)]
    lib.GeoIP_code_by_id.restype = ctypes.c_char_p
    lib.GeoIP_code_by_id.argtypes = [ctypes.c_int]
    lib.GeoIP_delete.argtypes = [ctypes.c_void_p]
    handle = lib.GeoIP_open(database.encode(), GEOIP_STANDARD)
    if not handle:
        fail("cannot open the country database %s (Debian package geoip-database)" % database)
    found = {code: [] for code in countries}
    try:
        # Every lookup answers the whole block its address lies in, so the
        # walk visits each block of the database once.
        lookup = GeoIPLookup()
        address = 0
        while address <= 0xFFFFFFFF:
            if address == 0:  # the library answers nothing for 0.0.0.0, which is no country's
                address = 1
                continue
            country = lib.GeoIP_id_by_ipnum_gl(handle, address, ctypes.byref(lookup))
            length = lookup.netmask
            if not 0 < length <= 32:
                fail("the country database answered a block of /%d" % length)
            block = ipaddress.IPv4Network((address, length), strict=False)
            code = (lib.GeoIP_code_by_id(country) or b"").decode()
            if code in found:
                found[code].append(block)
            address = int(block.broadcast_address) + 1
    finally:
        lib.GeoIP_delete(handle)
    for code, blocks in found.items():
        if not blocks:
            fail("the country database holds no range of %s" % code)
    return {code: list(ipaddress.collapse_addresses(blocks)) for code, blocks in found.items()}


def service_domain(origin):
    """The host of the origin as the application writes it (lower case, an
    IPv6 literal in brackets); empty when the origin has none."""
    host = urllib.parse.urlsplit(origin).hostname or ""
    return "[%s]" % host if ":" in host else host


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    if len(sys.argv) != 6:
        fail("usage: make_bundled_pack.py SOURCES.json GEOIP.dat SERVICE_ORIGIN OUT.qvr OUT_DIGEST.h")
    sources_path, geoip_path, origin, out_path, digest_path = sys.argv[1:6]
    with open(sources_path, encoding="utf-8") as f:
        src = json.load(f)
    names = src["ruleSetNames"]
    if names != sorted(names, key=lambda n: n.encode()):
        fail("ruleSetNames must be in ascending byte order")
    bit = {n: 1 << i for i, n in enumerate(names)}

    def mask(sets):
        value = 0
        for name in sets:
            if name not in bit:
                fail("unknown rule set %s" % name)
            value |= bit[name]
        return value

    routing = dict(src["clientRouting"])
    routing["controlDomainSuffixes"] = routing["controlDomainSuffixes"] + [service_domain(origin)]
    metadata = w.default_metadata(names, **routing)
    metadata["dnsPolicy"]["localServers"] = [{"type": "udp", "address": a} for a in src["localResolvers"]]

    prefixes = []
    for text, sets in src["prefixes"]:
        net = ipaddress.ip_network(text)
        prefixes.append((mask(sets), net.version, net.prefixlen, list(net.network_address.packed)))
    countries = src["countryRuleSets"]
    for code, nets in sorted(country_ranges(geoip_path, countries).items()):
        for net in nets:
            prefixes.append((mask(countries[code]), 4, net.prefixlen, list(net.network_address.packed)))

    # What the pack was made from: the source list and the country database.
    rule_files = {"rule_sources.json": sha256_file(sources_path), os.path.basename(geoip_path): sha256_file(geoip_path)}
    metadata["sourceRuleJsonSha256"] = rule_files
    metadata["sourceManifestSha256"] = hashlib.sha256(json.dumps(rule_files, sort_keys=True).encode()).hexdigest()
    content = hashlib.sha256()
    for file_name in sorted(rule_files):
        content.update(bytes.fromhex(rule_files[file_name]))
    content.update(origin.encode())
    metadata["sourceContentHash"] = content.hexdigest()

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
