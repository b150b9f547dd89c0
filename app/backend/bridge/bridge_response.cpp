#include "app/backend/bridge/bridge_response.h"

namespace qv::app {

BridgeResponse BridgeResponse::data_of(std::string message, nlohmann::json value) {
  BridgeResponse r;
  r.ok = true;
  r.message = std::move(message);
  r.data = std::move(value);
  return r;
}

BridgeResponse BridgeResponse::fail(std::string message) {
  BridgeResponse r;
  r.ok = false;
  r.message = std::move(message);
  return r;
}

std::string BridgeResponse::to_json() const {
  // Built by hand so the key order is fixed whatever map type the values use.
  // Texts that are not valid UTF-8 are written with U+FFFD instead of failing.
  const auto dump = [](const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = "{\"ok\":";
  out += ok ? "true" : "false";
  out += ",\"message\":";
  out += dump(nlohmann::json(message));
  out += ",\"app\":";
  out += app ? dump(*app) : "null";
  out += ",\"data\":";
  out += data ? dump(*data) : "null";
  out += '}';
  return out;
}

}  // namespace qv::app
