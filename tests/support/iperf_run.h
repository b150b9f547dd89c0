#pragma once
// One iperf3 transfer between two network namespaces, for benchmarks: a
// one-off server in one namespace, the client in the other, the receiver's
// rate and the CPU each iperf3 end spent, read from the client's JSON report.

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "netns/netns.h"

namespace qc::testing {

struct IperfRun {
  double gbits = 0;                 // the receiver's rate; 0 when the run failed
  double seconds = 0;               // the transfer's length
  double sender_cpu_percent = 0;    // of one core, user and system
  double receiver_cpu_percent = 0;

  double gigabytes() const { return gbits * seconds / 8; }
};

// `flows` parallel TCP flows for `seconds` from `client` to `address`, port
// 5201, where a server started in `server` listens on `bind` (the same
// address when empty; another one when a proxy stands between); with
// `download` the server sends (iperf3 -R).
inline IperfRun iperf_run(const NetNamespace& client, const NetNamespace& server, const std::string& address, int flows,
                          bool download, int seconds, const std::string& bind = {}) {
  // Its output goes nowhere, so the call returns at once.
  server.run("(exec iperf3 -s -1 -B " + (bind.empty() ? address : bind) + ") </dev/null >/dev/null 2>&1 &");
  const std::string listening = "ss -Hltn 'sport = :5201' | grep -q .";
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = server.run(listening) == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  IperfRun run;
  if (!up) return run;
  std::string out;
  client.run("iperf3 -J -t " + std::to_string(seconds) + " -P " + std::to_string(flows) + (download ? " -R" : "") +
                 " -c " + address,
             &out);
  // The one-off server ends after its client; the next run needs the port.
  for (int i = 0; i < 500 && server.run(listening) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const auto report = nlohmann::json::parse(out, nullptr, false);
  if (!report.is_object() || !report.contains("end")) return run;
  const auto& end = report["end"];
  run.seconds = seconds;
  run.gbits = end.value(nlohmann::json::json_pointer("/sum_received/bits_per_second"), 0.0) / 1e9;
  // iperf3 reports the client as "host", the server as "remote".
  const double host = end.value(nlohmann::json::json_pointer("/cpu_utilization_percent/host_total"), 0.0);
  const double remote = end.value(nlohmann::json::json_pointer("/cpu_utilization_percent/remote_total"), 0.0);
  run.sender_cpu_percent = download ? remote : host;
  run.receiver_cpu_percent = download ? host : remote;
  return run;
}

}  // namespace qc::testing
