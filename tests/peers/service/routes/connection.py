"""Connection routes: the AI-service exit country.

Switches (POST /state on the control port):
  ai_egress_mode   "mode" of the stored choice the service answers (default "manual")
The stored choice itself is kept as "ai_egress" and echoed in every answer.
"""


def defaults(state):
    state.update({"ai_egress_mode": "manual", "ai_egress": None})


def save_ai_egress(service, req):
    if req.header("authorization") != "Bearer " + str(service.state.get("session_token")):
        return service.Answer(401, {"error": "登录已过期"})
    try:
        body = req.json()
    except ValueError:
        body = None
    code = body.get("countryCode") if isinstance(body, dict) else None
    if not isinstance(code, str) or not (code == "" or (len(code) == 2 and code.isascii() and code.isupper())):
        return service.Answer(400, {"error": "国家代码不受支持"})
    stored = {"countryCode": code, "mode": "auto" if code == "" else service.state["ai_egress_mode"]}
    service.state["ai_egress"] = stored
    return service.Answer(200, {"ok": True, "aiEgress": stored})


def install(service):
    service.on_reset(defaults)
    service.route("POST", "/api/app/ai-egress", save_ai_egress)
