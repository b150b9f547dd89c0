"""Network diagnostic routes: web targets with a chosen status, the DNS leak
test, the egress observation and two DNS-over-HTTPS resolvers.

Paths:
  /diag/status/<code>   answers that status with a small body
  /diag/hang            answers nothing for diag_hang_ms (default 6000)
Switches (POST /state on the control port):
  leak_domain          the test domain the leak test hands out (default "")
  leak_test_id         its test id (default "t-1")
  leak_observation     null until a resolver was seen; then {"resolverIp", ...}
                       (a test's DNS responder sets it when the domain is asked for)
  egress_answer        the egress observation's answer
  doh_cloudflare / doh_google   [status, body] of each resolver
"""

import time


def defaults(state):
    state.update({
        "diag_hang_ms": 6000,
        "leak_domain": "",
        "leak_test_id": "t-1",
        "leak_observation": None,
        "egress_answer": {"ok": True, "observedIp": "203.0.113.7"},
        "doh_cloudflare": [200, {"Status": 0, "Answer": [{"name": "www.example.com", "data": "93.184.216.34"}]}],
        "doh_google": [200, {"Status": 0, "Answer": []}],
    })


def status(service, req):
    code = int(req.path.split("?", 1)[0].rsplit("/", 1)[1])
    return service.Answer(code, {"status": code})


def hang(service, req):
    time.sleep(service.state.get("diag_hang_ms", 6000) / 1000)
    return service.Answer(200, {})


def leak_start(service, req):
    return service.Answer(200, {"domain": service.state["leak_domain"], "testId": service.state["leak_test_id"]})


def leak_result(service, req):
    seen = service.state.get("leak_observation")
    if seen is None:
        return service.Answer(200, {"status": "pending"})
    return service.Answer(200, {"status": "observed", "observation": seen})


def egress(service, req):
    return service.Answer(200, service.state["egress_answer"])


def doh(key):
    def answer(service, req):
        code, body = service.state[key]
        if isinstance(body, str):
            return service.Answer(code, raw=body.encode())
        return service.Answer(code, body)
    return answer


def install(service):
    service.on_reset(defaults)
    service.route("GET", "/diag/status/", status, prefix=True)
    service.route("GET", "/diag/hang", hang)
    service.route("POST", "/api/clients/dns/leak-test/start", leak_start)
    service.route("GET", "/api/clients/dns/leak-test/result", leak_result)
    service.route("GET", "/api/clients/dns/leak-test", egress)
    service.route("GET", "/dns-query", doh("doh_cloudflare"))
    service.route("GET", "/resolve", doh("doh_google"))
