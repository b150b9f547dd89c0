/*
 * Fills each line of the account state with a latency for display. When the helper is connected
 * and no probe is forced, lines show the cached last local result; otherwise each non-CDN line
 * becomes a TCP probe job run in parallel, successes are written to the LocalLatencyCache and
 * failures labelled. CDN lines drop their cached entry and show the service's value. Probe samples
 * then go to a report callback or the background reporter.
 */
#include "app/backend/lines/local_latencies.h"

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "app/backend/files/text.h"
#include "app/backend/lines/entry_point.h"
#include "app/backend/lines/probe_report.h"
#include "app/backend/lines/tcp_probe.h"
#include "app/core/smart_pool.h"

namespace qv::app::lines {
namespace {

using nlohmann::json;

constexpr const char* kNotMeasured = "未测速";

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Only string ids count; a line with a numeric or missing id is still shown but never reaches the
// cache.
std::optional<std::string> string_id(const json& line) {
  const json* id = member(line, "id");
  if (id && id->is_string()) return id->get<std::string>();
  return std::nullopt;
}

std::string label(std::uint64_t ms) { return std::to_string(ms) + "ms"; }

json copy_or_null(const json& line, const char* key) {
  const json* value = member(line, key);
  return value ? *value : json(nullptr);
}

// The job of one measured line: its position among the lines and its entry.
struct ProbeJob {
  std::size_t line_index = 0;
  std::optional<EntryPoint> entry;
};

// Runs every job with at most `max_in_flight` at a time. A job that throws
// leaves no result; a thread that cannot be started ends the pass by throwing
// after the started ones have finished.
std::vector<std::optional<ProbeOutcome>> run_probes(const std::vector<ProbeJob>& jobs,
                                                    const LatencyProbeOptions& options) {
  std::vector<std::optional<ProbeOutcome>> results(jobs.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // The shared counter hands out each job index exactly once; results are written by index, so
    // their order matches jobs whatever order the probes finish in.
    for (std::size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) {
      try {
        const ProbeJob& job = jobs[i];
        results[i] = job.entry ? tcp_connect_latency_ms(job.entry->host, job.entry->port, options.connect_timeout)
                               : ProbeOutcome(no_endpoint_failure());
      } catch (...) {
      }
    }
  };
  // max_in_flight 0 is treated as 1, and no more threads start than there are jobs: 10 jobs at
  // width 4 start 4 threads, 0 jobs start none.
  const std::size_t width = std::min(std::max<std::size_t>(options.max_in_flight, 1), jobs.size());
  std::vector<std::thread> threads;
  std::exception_ptr start_failure;
  try {
    threads.reserve(width);
    for (std::size_t t = 0; t < width; ++t) threads.emplace_back(worker);
  } catch (...) {
    start_failure = std::current_exception();
  }
  // Started threads are joined before rethrowing, since destroying a joinable std::thread
  // terminates the process; each started thread keeps taking jobs until none remain.
  for (auto& thread : threads) thread.join();
  if (start_failure) std::rethrow_exception(start_failure);
  return results;
}

void remember_mode_line(json& line, LocalLatencyCache& cache) {
  // Remember mode does not probe: the service value moves to cloudPingMs and pingMs becomes the
  // cached local result or null.
  line["cloudPingMs"] = copy_or_null(line, "pingMs");
  line["localPingMs"] = nullptr;
  auto id = string_id(line);
  auto remembered = id ? cache.lookup(*id) : std::nullopt;
  if (remembered) {
    line["pingMs"] = *remembered;
    line["latencySource"] = "local_tcp_cached";
    line["latencyLabel"] = label(*remembered);
  } else {
    line["pingMs"] = nullptr;
    line["latencySource"] = "local_tcp_cache_missing";
    line["latencyLabel"] = kNotMeasured;
  }
}

void cdn_line(json& line, LocalLatencyCache& cache) {
  cache.remove(string_id(line));
  set_server_latency_reference(line);
}

void measured_line(json& line, const std::optional<ProbeOutcome>& outcome, LocalLatencyCache& cache) {
  // pingMs is moved, not copied, to cloudPingMs; a line without pingMs keeps whatever cloudPingMs
  // it had.
  if (auto ping = line.find("pingMs"); ping != line.end()) {
    json cloud = std::move(*ping);
    line.erase(ping);
    line["cloudPingMs"] = std::move(cloud);
  }
  if (outcome && std::holds_alternative<std::uint64_t>(*outcome)) {
    const std::uint64_t ms = std::get<std::uint64_t>(*outcome);
    if (auto id = string_id(line)) cache.store(*id, ms);
    line["pingMs"] = ms;
    line["localPingMs"] = ms;
    line["latencySource"] = "local_tcp";
    line["latencyLabel"] = label(ms);
    return;
  }
  line["pingMs"] = nullptr;
  line["localPingMs"] = nullptr;
  line["latencySource"] = "local_failed";
  line["latencyLabel"] = kNotMeasured;
  // A missing outcome means the probe threw and left no result, so only the skipped status is set,
  // without an error text.
  if (outcome) {
    const auto& failure = std::get<ProbeFailure>(*outcome);
    line["latencyError"] = failure.message;
    line["latencyStatus"] = failure.kind;
  } else {
    line["latencyStatus"] = "probe_skipped";
  }
}

}  // namespace

void set_server_latency_reference(json& line) {
  // pingMs is preferred, and cloudPingMs is the fallback for a line whose pingMs was already moved
  // or nulled; an existing cloudPingMs is never overwritten.
  auto reference = parse_positive_i64(member(line, "pingMs"));
  if (!reference) reference = parse_positive_i64(member(line, "cloudPingMs"));
  if (!line.contains("cloudPingMs")) line["cloudPingMs"] = copy_or_null(line, "pingMs");
  line["localPingMs"] = nullptr;
  if (reference) {
    line["pingMs"] = *reference;
    line["latencySource"] = "server";
    line["latencyLabel"] = label(static_cast<std::uint64_t>(*reference));
    line["statusLabel"] = "云端参考";
  } else {
    line["pingMs"] = nullptr;
    line["latencySource"] = "server_missing";
    line["latencyLabel"] = kNotMeasured;
  }
}

json enrich_app_payload_with_local_latencies(json payload, bool force_probe, bool connected,
                                             const LatencyProbeOptions& options) {
  static const json::json_pointer kLines("/connection/lines");
  if (!payload.is_object() || !payload.contains(kLines) || !payload.at(kLines).is_array()) return payload;
  json& lines = payload.at(kLines);
  // A cache in the options replaces the process-wide one, leaving the file in the support
  // directory untouched.
  LocalLatencyCache& cache = options.cache ? *options.cache : local_latency_cache();

  if (connected && !force_probe) {
    for (json& line : lines) {
      if (!line.is_object()) continue;
      if (is_cdn_entry_line(line)) {
        cdn_line(line, cache);
      } else {
        remember_mode_line(line, cache);
      }
    }
    return payload;
  }

  std::vector<ProbeJob> jobs;
  // Maps each line index to its job index; lines with none are non-objects, skipped below, or CDN
  // lines.
  std::vector<std::optional<std::size_t>> job_of_line(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const json& line = lines[i];
    if (!line.is_object() || is_cdn_entry_line(line)) continue;
    job_of_line[i] = jobs.size();
    jobs.push_back({i, line_entry_point(line)});
  }
  auto results = run_probes(jobs, options);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    json& line = lines[i];
    if (!line.is_object()) continue;
    if (!job_of_line[i]) {
      cdn_line(line, cache);
    } else {
      measured_line(line, results[*job_of_line[i]], cache);
    }
  }

  // Samples are built from the finished lines with the active policy's report_failures flag; an
  // options.report callback replaces the background reporter, and nothing is sent for an empty
  // sample set.
  json samples = probe_report_samples(lines, quorvelin_core::smart_pool::active_policy().report_failures);
  if (!samples.empty()) {
    if (options.report) {
      options.report(std::move(samples));
    } else {
      start_report_local_latencies(std::move(samples), options.report_client);
    }
  }
  return payload;
}

}  // namespace qv::app::lines
