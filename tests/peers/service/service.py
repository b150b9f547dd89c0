#!/usr/bin/env python3
"""Test stand-in for the account service: HTTPS on loopback with its own CA.

Started by a test with a fresh state directory:

    python3 service.py --dir STATE_DIR

It makes a CA and a server certificate for 127.0.0.1/localhost with openssl,
listens on two loopback ports and writes STATE_DIR/ready.json:
{"port": <https port>, "control_port": <plain http port>, "ca": "<ca.pem>"}.

Every request on the HTTPS port is recorded (method, path, headers in the
order they arrived, body). The answer comes from a scripted answer for the
path when one is queued, else from the route modules in routes/ (each file
defines install(service) and adds its own paths), else 404.

The control port (plain HTTP, JSON) is for the test only:
  POST /script    {"method"?, "path", "status"?, "json"?|"body"?, "headers"?,
                   "delay_ms"?, "hang_ms"?, "close"?, "trickle"?: {"chunk", "interval_ms", "count"},
                   "stall_after_head_ms"?, "pad_to_bytes"?, "cut_after_bytes"?, "times"?}
                  "close" reads the request and closes without a byte of answer (on a
                  connection the client reuses, a client that replays requests sends it
                  again); "pad_to_bytes" fills the body with trailing blanks to that size;
                  "cut_after_bytes" declares the whole body but closes after that many bytes
  GET  /requests  every recorded request, oldest first
  POST /reset     forget scripts, requests and state
  POST /state     merge a JSON object into the routes' switches
  GET  /state

Switches of every route's answer (POST /state), besides the route modules' own:
  repeat_member             a member name: an answer object holding it is written with
                            that member twice, first as "repeated", then its real value
  pad_answers_to            trailing blanks fill every answer body to this many bytes
  stall_answers_after_head_ms  every answer's head goes out, then this long a silence
  refuse_repeated_nonce     a request whose "x-quorvelin-config-nonce" came before is
                            answered 409, as a service that enforces fresh nonces does
"""

import argparse
import importlib.util
import json
import os
import pathlib
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(directory: pathlib.Path):
    """A CA and a loopback server certificate signed by it, made by openssl."""
    d = str(directory)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=Quorvelin Test Service CA", cwd=d)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1", cwd=d)
    (directory / "san.ext").write_text(
        "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
        "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext", cwd=d)


class Request:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers  # list of [name, value] in arrival order
        self.body = body        # bytes

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except Exception:
            return None

    def record(self):
        return {"method": self.method, "path": self.path, "headers": self.headers,
                "body": self.body.decode("utf-8", "replace")}


class Answer:
    """What a route returns: a status, a body (bytes, or any JSON value) and headers."""

    def __init__(self, status=200, body=None, headers=None, raw=None, cut_after=None, zeros=None,
                 declare_length=True, on_sent=None):
        self.status = status
        self.cut_after = cut_after  # bytes of the body sent before the connection closes
        # A body of `zeros` zero bytes made as it goes out (a large download),
        # with or without its length; on_sent(n) learns how many went out
        # before the client stopped reading.
        self.zeros = zeros
        self.declare_length = declare_length
        self.on_sent = on_sent
        self.raw = raw if raw is not None else json.dumps(body if body is not None else {}).encode()
        self.headers = headers or [["Content-Type", "application/json"]]


def padded(raw, size):
    """`raw` with trailing blanks up to `size` bytes (still the same JSON text)."""
    return raw + b" " * max(0, int(size) - len(raw))


def with_repeated_member(raw, name):
    """A JSON object text with member `name` written twice: "repeated" first, then its value."""
    try:
        value = json.loads(raw)
    except ValueError:
        return raw
    if not isinstance(value, dict) or name not in value:
        return raw
    rest = json.dumps(value)[1:]
    return ("{" + json.dumps(name) + ": \"repeated\", " + rest).encode()


class Service:
    Answer = Answer  # for route modules

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.scripts = []
        self.routes = []  # (method, path, prefix?, handler)
        self.state = {}
        self.defaults = []  # callables that fill default state, from route modules
        self.nonces = set()  # every device-bound request nonce seen

    # Route modules use these.
    def route(self, method, path, handler, prefix=False):
        self.routes.append((method, path, prefix, handler))

    def on_reset(self, fill_defaults):
        self.defaults.append(fill_defaults)
        fill_defaults(self.state)

    def reset(self):
        with self.lock:
            self.requests.clear()
            self.scripts.clear()
            self.nonces.clear()
            self.state.clear()
            for fill in self.defaults:
                fill(self.state)

    def take_script(self, method, path):
        with self.lock:
            for s in self.scripts:
                if s["path"] == path and s.get("method", method) == method:
                    s["times"] = s.get("times", 1) - 1
                    if s["times"] <= 0:
                        self.scripts.remove(s)
                    return dict(s)
        return None

    def repeated_nonce(self, req):
        """Records the request's nonce; true when it came before and repeats are refused."""
        nonce = req.header("x-quorvelin-config-nonce")
        if nonce is None:
            return False
        with self.lock:
            seen = nonce in self.nonces
            self.nonces.add(nonce)
            return seen and bool(self.state.get("refuse_repeated_nonce"))

    def find_route(self, method, path):
        bare = path.split("?", 1)[0]
        for m, p, prefix, handler in self.routes:
            if m == method and (bare == p or (prefix and bare.startswith(p))):
                return handler
        return None


SERVICE = Service()


class ApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        req = Request(self.command, self.path, [[k, v] for k, v in self.headers.items()], body)
        with SERVICE.lock:
            SERVICE.requests.append(req.record())
        if SERVICE.repeated_nonce(req):
            return self.send_answer(Answer(409, {"error": "request nonce already used"}))
        script = SERVICE.take_script(self.command, self.path)
        if script is not None:
            return self.play(script)
        handler = SERVICE.find_route(self.command, self.path)
        if handler is None:
            return self.send_answer(Answer(404, {"error": "not found"}))
        try:
            answer = handler(SERVICE, req)
        except Exception as e:  # a broken route is the test's problem: show it
            answer = Answer(500, {"error": "route failed: %r" % (e,)})
        with SERVICE.lock:
            switches = dict(SERVICE.state)
        if switches.get("repeat_member") is not None:
            answer.raw = with_repeated_member(answer.raw, switches["repeat_member"])
        if switches.get("pad_answers_to"):
            answer.raw = padded(answer.raw, switches["pad_answers_to"])
        self.send_answer(answer, stall_ms=switches.get("stall_answers_after_head_ms") or 0)

    def send_answer(self, answer, trickle=None, stall_ms=0, cut_after=None):
        if answer.zeros is not None:
            return self.send_zeros(answer)
        self.send_response(answer.status)
        for k, v in answer.headers:
            self.send_header(k, v)
        raw = answer.raw
        if trickle:
            raw = trickle["chunk"].encode() * int(trickle["count"])
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.flush()
        if stall_ms:
            time.sleep(stall_ms / 1000)
        if cut_after is not None:
            return self.cut_off(raw[:int(cut_after)])
        if trickle:
            chunk = trickle["chunk"].encode()
            for _ in range(int(trickle["count"])):
                self.wfile.write(chunk)
                self.wfile.flush()
                time.sleep(trickle["interval_ms"] / 1000)
        elif answer.cut_after is not None:
            return self.cut_off(raw[: answer.cut_after])
        else:
            self.wfile.write(raw)
        self.wfile.flush()

    def send_zeros(self, answer):
        self.send_response(answer.status)
        for k, v in answer.headers:
            self.send_header(k, v)
        if answer.declare_length:
            self.send_header("Content-Length", str(answer.zeros))
        else:
            self.send_header("Connection", "close")  # the end of the body is the end of the connection
            self.close_connection = True
        self.end_headers()
        block, sent = bytes(1 << 20), 0
        try:
            self.wfile.flush()
            while sent < answer.zeros:
                n = min(len(block), answer.zeros - sent)
                self.wfile.write(block[:n])
                sent += n
            self.wfile.flush()
        except OSError:
            self.close_connection = True
        answer.on_sent(sent)

    # Sends the start of a body and hangs up: the client sees an answer cut
    # short after its head.
    def cut_off(self, start):
        self.wfile.write(start)
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def play(self, s):
        if s.get("delay_ms"):
            time.sleep(s["delay_ms"] / 1000)
        if s.get("hang_ms"):
            time.sleep(s["hang_ms"] / 1000)
            self.close_connection = True
            return
        if s.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "json" in s:
            raw = json.dumps(s["json"]).encode()
        else:
            raw = s.get("body", "").encode()
        if s.get("pad_to_bytes"):
            raw = padded(raw, s["pad_to_bytes"])
        headers = s.get("headers") or [["Content-Type", "application/json"]]
        self.send_answer(Answer(s.get("status", 200), raw=raw, headers=headers), s.get("trickle"),
                         s.get("stall_after_head_ms", 0), s.get("cut_after_bytes"))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, value):
        raw = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length) or b"{}")

    def do_GET(self):
        with SERVICE.lock:
            if self.path == "/requests":
                return self.reply(list(SERVICE.requests))
            if self.path == "/state":
                return self.reply(SERVICE.state)
        self.reply({"error": "unknown control path"})

    def do_POST(self):
        value = self.body()
        if self.path == "/script":
            with SERVICE.lock:
                SERVICE.scripts.append(value)
        elif self.path == "/reset":
            SERVICE.reset()
        elif self.path == "/state":
            with SERVICE.lock:
                SERVICE.state.update(value)
        self.reply({"ok": True})


class TlsServer(ThreadingHTTPServer):
    """Shakes hands on the connection's own thread, so a silent client holds up nobody."""

    context = None

    def handle_error(self, request, client_address):
        # A client that hangs up mid-answer (as it must on an answer it refuses) is no error here.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)

    def finish_request(self, request, client_address):
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        self.RequestHandlerClass(tls, client_address, self)


def load_routes(folder: pathlib.Path):
    for path in sorted(folder.glob("*.py")):
        # One broken module must not take every other group's routes down with it.
        try:
            spec = importlib.util.spec_from_file_location("routes_" + path.stem, path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            module.install(SERVICE)
        except Exception as e:
            print("route module %s not loaded: %r" % (path.name, e), file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--routes", default=str(pathlib.Path(__file__).with_name("routes")))
    args = parser.parse_args()
    directory = pathlib.Path(args.dir)
    directory.mkdir(parents=True, exist_ok=True)
    make_certificates(directory)
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    load_routes(pathlib.Path(args.routes))

    ThreadingHTTPServer.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(directory / "server.pem"), str(directory / "server.key"))
    api = TlsServer(("127.0.0.1", 0), ApiHandler)
    api.context = context
    control = ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    threading.Thread(target=api.serve_forever, daemon=True).start()
    threading.Thread(target=control.serve_forever, daemon=True).start()

    ready = {"port": api.server_address[1], "control_port": control.server_address[1],
             "ca": str(directory / "ca.pem")}
    tmp = directory / "ready.json.tmp"
    tmp.write_text(json.dumps(ready))
    os.replace(tmp, directory / "ready.json")
    # Ends with its parent: a test that dies never leaves the service behind.
    while True:
        if os.getppid() == 1:
            return
        time.sleep(1)


if __name__ == "__main__":
    main()
