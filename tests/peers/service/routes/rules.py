"""Rule pack routes: the manifest and the pack download.

Switches (POST /state on the control port):
  rules_pack_file      path of the file served as the pack (required for a download)
  rules_manifest       the manifest to answer; null answers one made from the pack file
  rules_chunked        send the pack with chunked transfer encoding (no usable Content-Length)
  rules_truncate       chunked, then close before the final chunk (an interrupted download)
  rules_pack_status    status of the pack answer (default 200)
"""

import hashlib


def defaults(state):
    state.update({
        "rules_pack_file": None,
        "rules_manifest": None,
        "rules_chunked": False,
        "rules_truncate": False,
        "rules_pack_status": 200,
    })


def pack_bytes(service):
    path = service.state.get("rules_pack_file")
    if not path:
        return b""
    with open(path, "rb") as f:
        return f.read()


def manifest(service, req):
    if service.state.get("rules_manifest") is not None:
        return service.Answer(200, service.state["rules_manifest"])
    digest = hashlib.sha256(pack_bytes(service)).hexdigest()
    return service.Answer(200, {"quorCorePackage": {"sha256": digest, "filename": "quorcore-rules.qvr",
                                                    "size": len(pack_bytes(service))}})


def chunked(data, finish=True):
    out = []
    step = 1 << 20
    for i in range(0, len(data), step):
        chunk = data[i:i + step]
        out.append(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
    if finish:
        out.append(b"0\r\n\r\n")
    return b"".join(out)


def pack(service, req):
    data = pack_bytes(service)
    status = service.state.get("rules_pack_status", 200)
    headers = [["Content-Type", "application/octet-stream"]]
    if service.state.get("rules_truncate"):
        headers += [["Transfer-Encoding", "chunked"], ["Connection", "close"]]
        return service.Answer(status, raw=chunked(data, finish=False), headers=headers)
    if service.state.get("rules_chunked"):
        headers += [["Transfer-Encoding", "chunked"]]
        return service.Answer(status, raw=chunked(data), headers=headers)
    return service.Answer(status, raw=data, headers=headers)


def install(service):
    service.on_reset(defaults)
    service.route("GET", "/api/clients/rules/manifest", manifest)
    service.route("GET", "/api/clients/rules/quorcore-rules.qvr", pack)
