#pragma once
// One request of the network diagnostic with the shared client's TLS settings
// (HTTPS only, built-in trust anchors, no proxy) to a whole URL, with its own
// time-out. Reachability probes stop at the response head; the other checks
// read the body (at most 1 MiB). A failure without an answer is classed by
// what went wrong.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/backend/http/service_client.h"

namespace qv::app::diagnostics {

enum class FailureKind { kTimeout, kConnect, kRequest, kDecode, kOther };

struct DiagExchange {
  std::optional<long> status;       // present when a response head arrived
  std::string body;                 // when read
  std::chrono::steady_clock::time_point head_at{};  // arrival of the head (or the failure)
  FailureKind failure = FailureKind::kOther;
  std::string error;                // the failure's display text
};

struct DiagRequest {
  std::string method = "GET";
  std::string url;
  std::vector<http::Header> headers;
  std::chrono::milliseconds timeout{3000};
  bool read_body = true;
};

DiagExchange diag_send(const http::ClientSettings& client, const DiagRequest& request);

}  // namespace qv::app::diagnostics
