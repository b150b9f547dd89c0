/*
 * Turns the lines of an enriched payload into report samples and posts them to the service.
 * probe_report_samples picks lines by their "latencySource": "local_tcp" with an integer
 * "localPingMs" gives a success sample, "local_failed" gives a failure sample only when
 * report_failures is set, and any other source gives nothing. report_local_latencies sends one
 * blocking POST through libcurl. start_report_local_latencies runs that on a background task and
 * swallows a failure to spawn it.
 */
#include "app/backend/lines/probe_report.h"

#include <curl/curl.h>

#include <thread>

#include "app/backend/http/build_settings.h"
#include "app/backend/http/curl_setup.h"
#include "app/backend/http/response_capture.h"
#include "app/backend/http/service_headers.h"
#include "app/backend/tasks/background.h"

namespace qv::app::lines {
namespace {

using nlohmann::json;

// The first of "id" and "lineId" that holds a string wins, untrimmed: {"id": 5, "lineId": "f"}
// reports "f", and " spaced " is sent with its spaces.
std::optional<std::string> report_line_id(const json& line) {
  for (const char* key : {"id", "lineId"}) {
    auto it = line.find(key);
    if (it != line.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Both "lineId" and "candidateId" carry the same id; callers add "pingMs" to success samples only.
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
      // Out-of-range values are dropped rather than clamped: 10000 is sent, but 10001 and 0 are
      // not.
      if (value < 1 || value > 10000) continue;
      json ok = sample(*id, true, "success");
      ok["pingMs"] = value;
      samples.push_back(std::move(ok));
    } else if (kind == "local_failed" && report_failures) {
      auto status = line.find("latencyStatus");
      // Without a string status the failure is sent as "tcp_failed".
      std::string word = status != line.end() && status->is_string() ? status->get<std::string>() : "tcp_failed";
      samples.push_back(sample(*id, false, word));
    }
  }
  return samples;
}

void report_local_latencies(const json& samples, const std::optional<http::ClientSettings>& client) {
  // Its own client: the system's proxy settings (libcurl reads the proxy
  // environment when no proxy is set), the built-in trust anchors, 8 s for
  // the whole exchange. The answer and every failure are dropped.
  const http::ClientSettings settings = client ? *client : http::default_client_settings();
  CURL* curl = curl_easy_init();
  if (!curl) return;
  const std::string url = settings.origin + "/api/app/probe-report";
  // The replace handler turns invalid UTF-8 in a line id into replacement characters instead of
  // letting dump throw.
  const std::string body = json{{"samples", samples}}.dump(-1, ' ', false, json::error_handler_t::replace);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  http::set_up_https(curl, settings, http::ProxyUse::kSystem);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 8000L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  http::ResponseCapture answer(http::CapturePolicy{.body = http::BodyUse::kDiscard});
  answer.attach(curl);
  curl_slist* headers = nullptr;
  for (const http::Header& h : {http::platform_header(), http::app_token_header(), http::app_version_header(),
                                http::Header{"content-type", "application/json"}, http::Header{"Expect", ""}}) {
    // An empty value is written as "Name:" with no space, which libcurl takes as removing that
    // header; for "Expect" this keeps libcurl from waiting for a 100-continue answer before
    // sending the body.
    headers = curl_slist_append(headers, (h.value.empty() ? h.name + ":" : h.name + ": " + h.value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  (void)curl_easy_perform(curl);
  // The list must outlive curl_easy_perform, so it is freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void start_report_local_latencies(json samples, std::optional<http::ClientSettings> client) {
  try {
    spawn_background(
        [samples = std::move(samples), client = std::move(client)] { report_local_latencies(samples, client); });
  } catch (...) {
    // No thread: the report is dropped like any other failure of it.
  }
}

}  // namespace qv::app::lines
