"""Account routes: sign-in, sign-out, sign-up, codes, account payload,
catalogue, devices, orders, installation report.

Switches (POST /state on the control port):
  envelope_fault     one of envelope.FAULTS, or "connection_null", "plain_connection",
                     "whole_reply" (the whole reply is one envelope); null seals correctly
  login_status       status of the sign-in answer (default 200)
  login_body         body of a refused sign-in
  session_token      the token sign-in and sign-up hand out, and that bearer checks expect
  omit_session_token sign-in answers without "sessionToken"
  payload            the account payload; its "connection" is sealed on the way out
  order_status       status of every order ("paid" adds the account payload)
  mailbox            {e-mail: code}: the last code "mailed" to each address; a code request
                     puts six random digits there (tests read them with GET /state, or set
                     the code they will type)
  check_codes        sign-in with a code must bring the one mailed to its address, else
                     400 {"error": "验证码错误"}; off (any code passes) by default, as tests
                     that type a fixed code expect
  device_limit       null, or {"limit", "used", "token", "removed"}: a sign-in is refused
                     with 403 and the device-limit fields (the token as
                     "deviceLimitRetryToken"); once "removed" is true, a sign-in that
                     brings the token as "deviceLimitRetryToken" passes without a code
"""

import copy
import secrets

import envelope

DEFAULT_PAYLOAD = {
    "user": {"guest": False, "email": "user@example.com", "planName": "Pro"},
    "access": {"hasPlan": True, "enabled": True},
    "connection": {
        "lines": [
            {"id": "hk-1", "name": "Hong Kong 1", "region": "HK", "status": "ok",
             "connectUri": "vless://secret@hk.example:443?security=reality"},
            {"id": "jp-1", "name": "Tokyo 1", "region": "JP", "status": "ok",
             "connectUri": "vless://secret@jp.example:443?security=reality"},
        ],
        "recommendedLineId": "hk-1",
    },
}


def defaults(state):
    state.update({
        "envelope_fault": None,
        "login_status": 200,
        "login_body": {"error": "验证码错误"},
        "session_token": "token-0001",
        "omit_session_token": False,
        "payload": copy.deepcopy(DEFAULT_PAYLOAD),
        "order_status": "pending",
        "last_nonce": None,
        "mailbox": {},
        "check_codes": False,
        "device_limit": None,
    })


def sealed_for(service, req, value):
    """Seals `value` for the device that sent `req`, as the switches say."""
    fault = service.state.get("envelope_fault")
    previous = service.state.get("last_nonce")
    nonce = req.header("x-quorvelin-config-nonce")
    service.state["last_nonce"] = nonce
    return envelope.seal(value, req.header("x-quorvelin-config-public-key"), nonce,
                         fault if fault in envelope.FAULTS else None, previous)


def with_account(service, req, reply):
    """`reply` plus the account payload under "app", its connection sealed."""
    fault = service.state.get("envelope_fault")
    payload = copy.deepcopy(service.state["payload"])
    if fault == "whole_reply":
        return sealed_for(service, req, dict(reply, app=payload))
    if fault == "connection_null":
        payload["connection"] = None
    elif fault != "plain_connection" and payload.get("connection") is not None:
        payload["connection"] = sealed_for(service, req, payload["connection"])
    return dict(reply, app=payload)


def bearer_ok(service, req):
    return req.header("authorization") == "Bearer " + str(service.state.get("session_token"))


def unauthorised(service):
    return service.Answer(401, {"error": "登录已过期"})


def wrong_code(service, req):
    """True when codes are checked and the body's code is not the one mailed to its address."""
    body = req.json()
    if not isinstance(body, dict) or (body.get("password") and "code" not in body):
        return False
    with service.lock:
        if not service.state["check_codes"]:
            return False
        email = body.get("email")
        expected = service.state["mailbox"].get(email.strip()) if isinstance(email, str) else None
    return expected is None or body.get("code") != expected


def device_limit_answer(service, req):
    """None when the device limit lets this sign-in pass, else the refusal."""
    with service.lock:
        limit = copy.deepcopy(service.state.get("device_limit"))
    if not limit:
        return None
    body = req.json() if req.body else {}
    retry = body.get("deviceLimitRetryToken") if isinstance(body, dict) else None
    if limit.get("removed") and retry == limit.get("token"):
        return None
    return service.Answer(403, {"error": "登录设备已达上限", "deviceLimitExceeded": True,
                                "limit": limit.get("limit"), "used": limit.get("used"),
                                "deviceLimitRetryToken": limit.get("token")})


def login(service, req):
    if service.state["login_status"] != 200:
        return service.Answer(service.state["login_status"], service.state["login_body"])
    body = req.json() if req.body else {}
    retrying = isinstance(body, dict) and "deviceLimitRetryToken" in body and "code" not in body
    if not retrying and wrong_code(service, req):
        return service.Answer(400, {"error": "验证码错误"})
    refused = device_limit_answer(service, req)
    if refused:
        return refused
    reply = {} if service.state["omit_session_token"] else {"sessionToken": service.state["session_token"]}
    return service.Answer(200, with_account(service, req, reply))


def sign_up(service, req):
    return service.Answer(200, with_account(service, req, {"sessionToken": service.state["session_token"]}))


def me(service, req):
    if not bearer_ok(service, req):
        return unauthorised(service)
    reply = with_account(service, req, {})
    return service.Answer(200, reply if "mode" in reply else reply["app"])


def ok(service, req):
    return service.Answer(200, {"ok": True})


def code_requested(service, req):
    body = req.json() if req.body else {}
    if isinstance(body, dict) and isinstance(body.get("email"), str) and body["email"].strip():
        code = "%06d" % secrets.randbelow(10 ** 6)
        with service.lock:
            service.state["mailbox"] = dict(service.state["mailbox"], **{body["email"].strip(): code})
    return service.Answer(200, {"ok": True, "sent": True})


def catalog(service, req):
    payload = copy.deepcopy(service.state["payload"])
    payload["commerce"] = {"plans": [{"id": "pro", "name": "Pro"}]}
    return service.Answer(200, payload)


def devices(service, req):
    if not bearer_ok(service, req):
        return unauthorised(service)
    return service.Answer(200, {"devices": [{"id": "abcd1234", "name": "laptop", "current": True,
                                             "removable": False}], "limit": 3})


def remove_device(service, req):
    if not bearer_ok(service, req):
        return unauthorised(service)
    return service.Answer(200, {"alreadyRemoved": False})


def create_order(service, req):
    if not bearer_ok(service, req):
        return unauthorised(service)
    return service.Answer(200, {"id": "ord-1", "amountCny": "30.00", "status": "pending"})


def order_status(service, req):
    if not bearer_ok(service, req):
        return unauthorised(service)
    order = {"id": req.path.split("?", 1)[0].rsplit("/", 1)[-1], "status": service.state["order_status"]}
    if order["status"] == "paid":
        return service.Answer(200, with_account(service, req, {"order": order}))
    return service.Answer(200, {"order": order})


def install(service):
    service.on_reset(defaults)
    service.route("POST", "/api/app/login-or-register", login)
    service.route("GET", "/api/app/me", me)
    service.route("POST", "/api/app/logout", ok)
    service.route("POST", "/api/app/register", sign_up)
    service.route("POST", "/api/app/register-code/request", code_requested)
    service.route("POST", "/api/app/password-reset/request", code_requested)
    service.route("POST", "/api/app/password-reset/confirm", sign_up)
    service.route("GET", "/api/app/catalog", catalog)
    service.route("GET", "/api/app/devices", devices)
    service.route("DELETE", "/api/app/devices/", remove_device, prefix=True)
    service.route("POST", "/api/app/orders", create_order)
    service.route("GET", "/api/app/orders/", order_status, prefix=True)
    service.route("POST", "/api/app/installations", ok)
