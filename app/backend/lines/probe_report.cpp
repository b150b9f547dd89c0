#include "app/backend/lines/probe_report.h"

#include <thread>

#include "app/backend/http/build_settings.h"
#include "app/backend/http/service_headers.h"

namespace qv::app::lines {
namespace {

using nlohmann::json;

std::optional<std::string> report_line_id(const json& line) {
  for (const char* key : {"id", "lineId"}) {
    auto it = line.find(key);
    if (it != line.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

json sample(const std::string& id, bool ok, const std::string& status) {
  return {{"lineId", id},
          {"candidateId", id},
          {"probeType", "tcp_connect"},
          {"ok", ok},
          {"status", status},
          {"switchReason", "periodic_probe"},
          {"appVersion", std::string(build::kAppVersion)}};
}

}  // namespace

json probe_report_samples(const json& lines, bool report_failures) {
  json samples = json::array();
  if (!lines.is_array()) return samples;
  for (const json& line : lines) {
    if (!line.is_object()) continue;
    auto id = report_line_id(line);
    if (!id) continue;
    auto source = line.find("latencySource");
    if (source == line.end() || !source->is_string()) continue;
    const std::string& kind = source->get_ref<const std::string&>();
    if (kind == "local_tcp") {
      auto local = line.find("localPingMs");
      if (local == line.end() || !local->is_number_integer()) continue;
      auto value = local->get<std::int64_t>();
      if (value < 1 || value > 10000) continue;
      json ok = sample(*id, true, "success");
      ok["pingMs"] = value;
      samples.push_back(std::move(ok));
    } else if (kind == "local_failed" && report_failures) {
      auto status = line.find("latencyStatus");
      std::string word = status != line.end() && status->is_string() ? status->get<std::string>() : "tcp_failed";
      samples.push_back(sample(*id, false, word));
    }
  }
  return samples;
}

void report_local_latencies(const json& samples, const std::optional<http::ClientSettings>& client) {
  try {
    http::ServiceClient reporter(client ? *client : http::default_client_settings());
    http::Request request;
    request.method = "POST";
    request.path = "/api/app/probe-report";
    request.headers = {http::platform_header(), http::app_token_header(), http::app_version_header()};
    request.json_body = json{{"samples", samples}}.dump();
    request.overall_timeout = std::chrono::seconds(8);
    (void)reporter.send(request);
  } catch (...) {
    // A client that cannot be built drops the samples.
  }
}

void start_report_local_latencies(json samples, std::optional<http::ClientSettings> client) {
  try {
    std::thread([samples = std::move(samples), client = std::move(client)] { report_local_latencies(samples, client); })
        .detach();
  } catch (...) {
    // No thread: the report is dropped like any other failure of it.
  }
}

}  // namespace qv::app::lines
