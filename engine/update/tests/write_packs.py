"""Rule packages for the live-update tests: the router fixture under another
name (same bytes) and a variant with other DNS resolvers (new bytes)."""
import copy
import os
import sys

sys.path.insert(0, sys.argv[1])
import fixtures  # noqa: E402


def main():
    outdir = sys.argv[2]
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "router-copy.qvr"), "wb") as f:
        f.write(fixtures.router_pack())
    metadata = copy.deepcopy(fixtures.router_metadata())
    metadata["dnsPolicy"]["localServers"] = [{"type": "udp", "address": "127.0.0.2"},
                                             {"type": "udp", "address": "127.0.0.3"}]
    with open(os.path.join(outdir, "router-v2.qvr"), "wb") as f:
        f.write(fixtures.router_pack(metadata))


if __name__ == "__main__":
    main()
