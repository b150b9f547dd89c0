// The network diagnostic against loopback targets served by the service
// stand-in (answering 2xx, 4xx and 5xx, hanging, refusing), its service-side
// checks, a TUN device named like the daemon's in a namespace, and the leak
// test resolving through the system resolver that a DNS responder of the test
// answers.

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/backend/diagnostics/checks.h"
#include "app/backend/diagnostics/network_diagnostic.h"
#include "app/backend/diagnostics/tun_interface.h"
#include "app/backend/files/client_files.h"
#include "app/backend/lines/tests/loopback_peers.h"
#include "app/backend/lines/tests/temp_dir.h"
#include "netns/netns.h"
#include "peers/service/test_service.h"

namespace qv::app::diagnostics {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using lines::testing::ClosedPort;
using lines::testing::read_text;
using lines::testing::TempDir;
using lines::testing::write_text;
using qv::testing::TestService;

// Starts from the default client settings and only swaps in the test service's origin and its CA
// certificate, so requests reach the loopback service and its TLS certificate is accepted.
http::ClientSettings settings_for(const TestService& service) {
  http::ClientSettings s = http::default_client_settings();
  s.origin = service.origin();
  s.trust_anchors_pem = service.ca_pem();
  return s;
}

// Times, ports and the client's own error texts vary from run to run.
json normalised(json report, const std::string& origin, const std::string& refused_origin) {
  // Walks the report in place. In objects, any latencyMs or durationMs value becomes 0 and any
  // error value becomes a placeholder, whatever its type. Other strings get both origins
  // rewritten, and everything else is walked again. Arrays are walked element by element.
  std::function<void(json&)> walk = [&](json& value) {
    if (value.is_object()) {
      for (auto& [key, child] : value.items()) {
        if (key == "latencyMs" || key == "durationMs") {
          child = 0;
        } else if (key == "error") {
          child = "<client error>";
        } else if (child.is_string()) {
          std::string text = child.get<std::string>();
          for (const auto& [from, to] : {std::pair{origin, std::string("https://service.test")},
                                         std::pair{refused_origin, std::string("https://refused.test")}}) {
            for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
              text.replace(at, from.size(), to);
            }
          }
          child = text;
        } else {
          walk(child);
        }
      }
    } else if (value.is_array()) {
      for (auto& child : value) walk(child);
    }
  };
  walk(report);
  return report;
}

class NetworkDiagnostic : public ::testing::Test {
 protected:
  void SetUp() override { set_home_directory_for_tests(home.path()); }
  void TearDown() override { set_home_directory_for_tests({}); }

  // Thirteen probes in a fixed order whose indexes the tests rely on: index 4 answers 503, index 5
  // hangs, index 6 goes to the refused port and index 10 uses an ftp URL.
  DiagnosticInputs inputs(bool connected, std::vector<std::string> modes = {"global"}) {
    DiagnosticInputs in;
    in.client = settings_for(service);
    const std::string o = service.origin();
    // An origin on the closed port, so a connection there is refused.
    const std::string refused = "https://127.0.0.1:" + std::to_string(closed.port());
    in.targets.probes = {
        {"基础网络", "Google 204", o + "/diag/status/204"},
        {"基础网络", "出口 IP", o + "/diag/status/200"},
        {"AI 服务", "OpenAI API", o + "/diag/status/404"},
        {"AI 服务", "ChatGPT", o + "/diag/status/403"},
        {"AI 服务", "Claude", o + "/diag/status/503"},
        {"AI 服务", "Gemini", o + "/diag/hang"},
        {"AI 服务", "Grok / X", refused + "/"},
        {"海外常用", "Google Search", o + "/diag/status/200"},
        {"海外常用", "YouTube", o + "/diag/status/204"},
        {"海外常用", "GitHub", o + "/diag/status/200"},
        {"海外常用", "Telegram", "ftp://127.0.0.1/"},
        {"流媒体", "Netflix", o + "/diag/status/500"},
        {"流媒体", "Spotify", o + "/diag/status/200"},
    };
    in.targets.resolvers = {{"Cloudflare DoH", o + "/dns-query?name=www.example.com&type=A"},
                            {"Google DoH", o + "/resolve?name=www.example.com&type=A"}};
    in.connected = [connected] { return connected; };
    auto calls = std::make_shared<std::size_t>(0);
    // Answers one mode per call, in order, then keeps repeating the last: with {"rule", "global"}
    // the first read gives rule and every later one global. The counter sits behind a shared_ptr
    // so every copy of the callback advances the same count.
    in.route_mode = [modes, calls] { return modes[std::min((*calls)++, modes.size() - 1)]; };
    in.tun_interface = [connected]() -> std::optional<std::string> {
      // A connected machine reports the device qvtun3; a disconnected one reports none.
      return connected ? std::optional<std::string>("qvtun3") : std::nullopt;
    };
    return in;
  }

  TestService service;
  ClosedPort closed;
  TempDir home;
};

TEST_F(NetworkDiagnostic, ConnectedReportMatchesTheFixture) {
  service.set_state({{"leak_test_id", "t-9"}, {"doh_google", {502, "bad gateway"}}, {"diag_hang_ms", 20000}});
  const auto started = std::chrono::steady_clock::now();
  json report = run_network_diagnostic(inputs(true));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

  // Reasons by answer; the hanging target gave up after its 3 s.
  const json& results = report["results"];
  ASSERT_EQ(results.size(), 13u);
  // Index 5 is the hanging target; its latency must stay far below the 20000 ms the service would
  // have waited.
  EXPECT_GE(results[5]["latencyMs"].get<std::uint64_t>(), 2900u);
  EXPECT_LT(results[5]["latencyMs"].get<std::uint64_t>(), 15000u);  // gave up long before the answer
  // Index 4 is the 503 target: an HTTP answer, even a 5xx one, leaves no error key.
  EXPECT_FALSE(results[4].contains("error"));
  // The first result lookup carries the id t-9 from the service state as its id query value.
  EXPECT_EQ(service.requests_to("/api/clients/dns/leak-test/result")[0].path, "/api/clients/dns/leak-test/result?id=t-9");
  // Probe requests identify the diagnostic in their user agent and carry no x-pqs05-app-token
  // header.
  for (const auto& request : service.requests_to("/diag/status/200")) {
    EXPECT_EQ(request.header("user-agent"), "Quorvelin/1.0.106 network-diagnostic");
    EXPECT_FALSE(request.has_header("x-pqs05-app-token"));
  }
  // The leak test is started by exactly one POST that carries the platform and version headers but
  // no authorization header.
  const auto start = service.requests_to("/api/clients/dns/leak-test/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].method, "POST");
  EXPECT_EQ(start[0].header("user-agent"), "Quorvelin/1.0.106 dns-leak-test");
  EXPECT_EQ(start[0].header("x-pqs05-platform"), "macos");
  EXPECT_EQ(start[0].header("x-pqs05-app-version"), "1.0.106");
  EXPECT_FALSE(start[0].has_header("authorization"));
  const auto egress = service.requests_to("/api/clients/dns/leak-test");
  ASSERT_EQ(egress.size(), 1u);
  // rfind(prefix, 0) == 0 is a prefix test: the egress lookup's id must start with macos-20.
  EXPECT_EQ(egress[0].path.rfind("/api/clients/dns/leak-test?id=macos-20", 0), 0u) << egress[0].path;
  EXPECT_EQ(service.requests_to("/dns-query")[0].header("accept"), "application/dns-json, application/json");

  // Normalised with the same refused origin that inputs built, then compared with the stored
  // fixture text; with QV_WRITE_FIXTURES set, the fixture is rewritten from this run first, so the
  // comparison then holds by construction.
  json shown = normalised(report, service.origin(), "https://127.0.0.1:" + std::to_string(closed.port()));
  const std::string fixture = std::string(QV_DIAGNOSTICS_FIXTURES) + "/connected-report.json";
  if (std::getenv("QV_WRITE_FIXTURES")) write_text(fixture, shown.dump(2) + "\n");
  EXPECT_EQ(shown.dump(2) + "\n", read_text(fixture));
}

TEST_F(NetworkDiagnostic, DisconnectedMachineStillProbes) {
  // Disconnected, with route mode rule at the first read and global afterwards; all 13 probes
  // still run and 8 of them count as ok.
  json report = run_network_diagnostic(inputs(false, {"rule", "global"}));
  EXPECT_EQ(report["level"], "未接管网络");
  EXPECT_EQ(report["conclusion"], "当前未检测到本机 TUN 接管，请先连接后再诊断。");
  EXPECT_EQ(report["connected"], false);
  EXPECT_EQ(report["interface"], nullptr);
  EXPECT_EQ(report["totalCount"], 13);
  EXPECT_EQ(report["okCount"], 8);
  // The route mode as read at the start rules "tun" and the traces; the
  // unmatched-traffic item reads it again at the end.
  EXPECT_EQ(report["tun"]["routeMode"], "rule");
  // leakTests[4] is the unmatched-traffic item and is expected to be not ok here.
  EXPECT_EQ(report["leakTests"][4]["ok"], false);
  EXPECT_EQ(report["leakTests"][4]["name"], "未知流量保守");
}

TEST_F(NetworkDiagnostic, ServiceChecksByAnswer) {
  const http::ClientSettings client = settings_for(service);
  // An observation naming a resolver IP makes the check ok and its detail names that IP. The
  // service's answer is kept whole under observation, and the check is expected to take at least
  // 900 ms.
  service.set_state({{"leak_observation", {{"resolverIp", "198.51.100.53"}}}});
  json leak = authoritative_dns_leak_observation(client);
  EXPECT_EQ(leak["ok"], true);
  EXPECT_EQ(leak["detail"], "权威DNS看到解析器 198.51.100.53");
  EXPECT_EQ(leak["observation"], (json{{"observation", {{"resolverIp", "198.51.100.53"}}}, {"status", "observed"}}));
  EXPECT_EQ(leak["domain"], "");
  EXPECT_GE(leak["latencyMs"].get<std::uint64_t>(), 900u);

  // A test id that would add a query key of its own reaches the service as one value.
  service.set_state({{"leak_test_id", "t-1&id=other#x"}});
  authoritative_dns_leak_observation(client);
  EXPECT_EQ(service.requests_to("/api/clients/dns/leak-test/result").back().path,
            "/api/clients/dns/leak-test/result?id=t-1%26id%3Dother%23x");

  // An egress answer whose ok is the string "true" rather than a boolean gives ok false, and with
  // no IP in it the detail reads unknown.
  service.set_state({{"egress_answer", {{"ok", "true"}}}});
  json egress = pqs05_dns_observation(client);
  EXPECT_EQ(egress, (json{{"name", "Quorvelin出口观测"}, {"ok", false}, {"detail", "服务端看到出口IP unknown"},
                          {"observation", {{"ok", "true"}}}}));

  struct DohCase {
    json answer;
    bool ok;
  };
  // Each answer is an [HTTP status, body] pair. Only a 200 whose Status is the integer 0, or whose
  // body has an Answer key even if null, is ok; a float 0.0, a 502 or a non-JSON body is not.
  // json{{200, ...}}[0] builds the same pair as json::array.
  const DohCase doh[] = {
      {json{{200, {{"Status", 0}}}}[0], true},
      {json::array({200, {{"Status", 2}}}), false},
      {json::array({200, {{"Status", 2}, {"Answer", nullptr}}}), true},
      {json::array({200, json::parse(R"({"Status": 0.0})")}), false},
      {json::array({502, {{"Status", 0}, {"Answer", json::array()}}}), false},
      {json::array({200, "not json"}), false},
  };
  for (const DohCase& c : doh) {
    service.set_state({{"doh_google", c.answer}});
    json item = probe_doh_json("Google DoH", service.origin() + "/resolve?name=www.example.com&type=A", client);
    EXPECT_EQ(item["ok"], c.ok) << c.answer.dump();
    // The item echoes the HTTP status as status.
    EXPECT_EQ(item["status"], c.answer[0]);
    EXPECT_EQ(item["detail"], c.ok ? "外部 DoH 探测可达" : "外部 DoH 返回异常");
  }

  // The service cannot be reached.
  http::ClientSettings nowhere = client;
  // The same settings pointed at the closed port: both checks fail to start, their details begin
  // with their failure prefixes, the leak item has no domain key and the egress item no latencyMs.
  nowhere.origin = "https://127.0.0.1:" + std::to_string(closed.port());
  leak = authoritative_dns_leak_observation(nowhere);
  EXPECT_EQ(leak["detail"].get<std::string>().rfind("权威DNS检测启动失败：", 0), 0u);
  EXPECT_FALSE(leak.contains("domain"));
  egress = pqs05_dns_observation(nowhere);
  EXPECT_EQ(egress["detail"].get<std::string>().rfind("出口观测失败：", 0), 0u);
  EXPECT_FALSE(egress.contains("latencyMs"));
}

// A DNS responder on a loopback address: answers every query with NXDOMAIN
// and reports a query for `watched` to the service, as an authoritative
// server that saw the resolver would.
class DnsResponder {
 public:
  // Binds a UDP socket to port 53 of the given address; if the bind fails the socket is closed,
  // fd_ stays -1 and no thread starts, which ok() reports.
  DnsResponder(TestService& service, std::string address, std::string watched)
      : service_(service), address_(std::move(address)), watched_(std::move(watched)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(53);
    ::inet_pton(AF_INET, address_.c_str(), &bound.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the join; serve rechecks it at least every 50 ms, so the join waits about
  // one poll interval plus one packet at most.
  ~DnsResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Counts every query for the watched name, retries included, not just the first.
  int watched_queries() const { return seen_.load(); }

 private:
  void serve() {
    unsigned char packet[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout or poll error just goes round again, so stop_ is noticed within 50 ms.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Shorter than the 12-byte DNS header: dropped without a reply.
      if (n < 12) continue;
      std::string name;
      for (ssize_t at = 12; at < n && packet[at] != 0;) {
        const int label = packet[at];
        if (at + 1 + label > n) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(packet + at + 1), static_cast<std::size_t>(label));
        at += 1 + label;
      }
      // fetch_add returns the count before this query, so only the first watched query sets the
      // service state; later ones are only counted.
      if (name == watched_ && seen_.fetch_add(1) == 0) {
        service_.set_state({{"leak_observation", {{"resolverIp", address_}, {"queriedName", name}}}});
      }
      // The reply is the query itself with its header flags changed, so the id and question match
      // and no answer records follow; it goes back to the sender at the same length.
      packet[2] = static_cast<unsigned char>(packet[2] | 0x80);              // a response
      packet[3] = static_cast<unsigned char>((packet[3] & 0xF0) | 0x80 | 3);  // recursion available, NXDOMAIN
      ::sendto(fd_, packet, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  TestService& service_;
  std::string address_, watched_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  // seen_ and stop_ are atomic because serve and the test thread each write one and read the
  // other.
  std::atomic<int> seen_{0};
  std::thread thread_;
};

TEST_F(NetworkDiagnostic, LeakTestResolvesThroughTheSystemResolver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for port 53 and a mount namespace";
  // The domain carries the process id, so runs in parallel ask for different names.
  const std::string domain = "leak-" + std::to_string(::getpid()) + ".qv-test.example";
  // Port 53 of a loopback address of this process's own: the same test of
  // another build may run beside this one.
  const pid_t pid = ::getpid();
  // The address uses the low 16 bits of the pid: pid 70000 (0x11170) gives 127.153.17.112.
  const std::string resolver = "127.153." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string(pid & 0xff);
  DnsResponder responder(service, resolver, domain);
  if (!responder.ok()) GTEST_SKIP() << "cannot bind " << resolver << ":53";
  service.set_state({{"leak_domain", domain}, {"leak_test_id", "t-leak"}});
  // The resolver file sends every lookup to the responder and allows two tries of 2 s each.
  write_text(home.path() / "resolv.conf", "nameserver " + resolver + "\noptions attempts:2 timeout:2\n");

  // The check runs in a child whose mount namespace sees the test's resolver
  // configuration; the rest of the machine keeps its own.
  int out[2];
  // The child writes the check's JSON into this pipe; the parent reads it until end of file.
  ASSERT_EQ(::pipe(out), 0);
  const http::ClientSettings client = settings_for(service);
  const std::string resolv = (home.path() / "resolv.conf").string();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // A new mount namespace comes first, with / made recursively private so the next mount stays
    // out of the parent's namespace. The test's resolver file is then bind-mounted over
    // /etc/resolv.conf. Any failure exits 3, which the parent turns into a skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(3);
    }
    // _exit leaves the child without running exit handlers or static destructors copied from the
    // test process; status 0 means the whole text reached the pipe, 4 a short write.
    const std::string text = authoritative_dns_leak_observation(client).dump();
    ssize_t written = ::write(out[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 4);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // End of file arrives only once every write end is closed, which is why the parent closed out[1]
  // before reading.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The responder must have seen the generated domain. The report must name this test's resolver
  // and domain and echo the responder's queriedName, and exactly one result lookup with id t-leak
  // went to the service.
  json item = json::parse(text);
  EXPECT_EQ(responder.watched_queries() > 0, true);
  EXPECT_EQ(item["ok"], true) << item.dump();
  EXPECT_EQ(item["detail"], "权威DNS看到解析器 " + resolver);
  EXPECT_EQ(item["domain"], domain);
  EXPECT_EQ(item["observation"]["observation"]["queriedName"], domain);
  const auto results = service.requests_to("/api/clients/dns/leak-test/result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].path, "/api/clients/dns/leak-test/result?id=t-leak");
}

// Only qvtun7 has both the qvtun prefix and a 172.19.0.x address; tun0 has the range without the
// prefix and qvtun4 the prefix without the range.
TEST(TunInterfaceName, FindsTheDaemonsDeviceInTheNamespace) {
  if (auto reason = qc::testing::netns_unavailable_reason()) GTEST_SKIP() << *reason;
  qc::testing::NetNamespace ns;
  ASSERT_EQ(ns.run("ip tuntap add dev tun0 mode tun && ip addr add 172.19.0.9/30 dev tun0 && "
                   "ip tuntap add dev qvtun4 mode tun && ip addr add 10.9.0.1/24 dev qvtun4 && "
                   "ip tuntap add dev qvtun7 mode tun && ip addr add 172.19.0.1/30 dev qvtun7 && ip link set qvtun7 up"),
            0);
  std::optional<std::string> found;
  // Runs the lookup inside the namespace, so getifaddrs lists the namespace's interfaces; once
  // qvtun7 is deleted no entry matches.
  ns.enter_and_call([&] { found = tun_interface_name(); });
  EXPECT_EQ(found, "qvtun7");
  ns.run("ip link del qvtun7");
  ns.enter_and_call([&] { found = tun_interface_name(); });
  EXPECT_EQ(found, std::nullopt);
}

}  // namespace
}  // namespace qv::app::diagnostics
