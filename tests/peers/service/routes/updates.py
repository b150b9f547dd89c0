"""Application update routes: the manifest, the package and its detached signature.

Switches (POST /state on the control port):
  updates_manifest         the manifest to answer (any JSON value); default {}
  updates_manifest_status  status of the manifest answer (default 200)
  updates_manifest_raw     a text answered instead of JSON (e.g. an HTML page), or null
  updates_files            {path: file} served under /mac/ (package and ".sig" files)
  updates_truncate         paths whose body ends after half the file (a cut-off download)
  updates_cut              paths whose answer announces the whole file, sends half and
                           closes the connection (a download broken after the head)
  updates_zeros            {path: {"bytes": n, "declare_length": bool}}: a body of n zero
                           bytes made as it goes out, with its length or ended by closing
                           the connection; how many went out before the client stopped
                           reading is in the state's "updates_zeros_sent" {path: bytes}
"""


def defaults(state):
    state.update({
        "updates_manifest": {},
        "updates_manifest_status": 200,
        "updates_manifest_raw": None,
        "updates_files": {},
        "updates_truncate": [],
        "updates_cut": [],
        "updates_zeros": {},
        "updates_zeros_sent": {},
    })


def manifest(service, req):
    status = service.state.get("updates_manifest_status", 200)
    raw = service.state.get("updates_manifest_raw")
    if raw is not None:
        return service.Answer(status, raw=raw.encode(), headers=[["Content-Type", "text/html"]])
    return service.Answer(status, service.state.get("updates_manifest", {}))


def package(service, req):
    path = req.path.split("?", 1)[0]
    zeros = service.state.get("updates_zeros", {}).get(path)
    if zeros:
        def sent(n):
            with service.lock:
                service.state["updates_zeros_sent"] = dict(service.state.get("updates_zeros_sent", {}), **{path: n})
        return service.Answer(200, raw=b"", headers=[["Content-Type", "application/octet-stream"]],
                              zeros=int(zeros["bytes"]), declare_length=bool(zeros.get("declare_length", True)),
                              on_sent=sent)
    name = service.state.get("updates_files", {}).get(path)
    if not name:
        return service.Answer(404, {"error": "not found"})
    with open(name, "rb") as f:
        data = f.read()
    headers = [["Content-Type", "application/octet-stream"]]
    if path in service.state.get("updates_truncate", []):
        return service.Answer(200, raw=data[: len(data) // 2], headers=headers)
    if path in service.state.get("updates_cut", []):
        return service.Answer(200, raw=data, headers=headers, cut_after=len(data) // 2)
    return service.Answer(200, raw=data, headers=headers)


def install(service):
    service.on_reset(defaults)
    service.route("GET", "/mac/latest-macos.json", manifest)
    service.route("GET", "/mac/", package, prefix=True)
