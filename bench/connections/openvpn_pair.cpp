/*
 * Brings up an OpenVPN server and client in two network namespaces as a comparison peer. The
 * constructor joins the namespaces with a veth, creates a throw-away certificate authority and
 * certificates in the scratch directory, and starts both OpenVPN processes. It then returns only
 * once a ping crosses the tunnel, and throws otherwise. The destructor stops the client before the
 * server.
 */
#include "openvpn_pair.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qv::bench {

namespace {

constexpr const char* kServerVeth = "10.84.0.1";
constexpr const char* kClientVeth = "10.84.0.2";

// Every shell step must exit with 0. Any other status throws with `what` naming the failed step,
// which aborts construction.
void must(int status, const std::string& what) {
  if (status != 0) throw std::runtime_error("OpenVPN pair: " + what);
}

// A name of at most 15 bytes from a prefix and the namespace's own suffix.
std::string device_name(const std::string& prefix, const qc::testing::NetNamespace& ns) {
  // Drops the first six characters of the namespace name and cuts the result to 15 bytes, the
  // kernel's limit for interface names. For example, "qvov" plus an 18-character rest (22 bytes)
  // keeps only its first 15 bytes.
  std::string name = prefix + ns.name().substr(6);
  if (name.size() > 15) name.resize(15);
  return name;
}

// A test authority and one certificate each for the server and the client
// (P-256 keys, valid for two days), in `dir`.
void make_certificates(const helper::testing::ScratchDir& dir) {
  const std::string in = "cd " + dir.path() + " && ";
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The extension files limit each certificate to its role. The client's --remote-cert-tls server
  // checks the server's extended key usage against these.
  dir.write("server.ext", "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyAgreement\n");
  dir.write("client.ext", "extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature,keyAgreement\n");
  must(qc::testing::run_command(in + "openssl req -x509 " + key +
                                " -keyout ca.key -out ca.crt -days 2 -subj /CN=qv-bench-openvpn-ca"),
       "test authority");
  // Each end gets a key and a CSR with the same curve options, then a certificate signed by
  // ca.key. -CAcreateserial writes the serial file on first use.
  for (const std::string end : {"server", "client"}) {
    must(qc::testing::run_command(in + "openssl req " + key + " -keyout " + end + ".key -out " + end +
                                  ".csr -subj /CN=" + end + " && openssl x509 -req -in " + end +
                                  ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out " + end +
                                  ".crt -extfile " + end + ".ext"),
         end + " certificate");
  }
}

std::vector<std::string> openvpn_argv(const qc::testing::NetNamespace& ns, const helper::testing::ScratchDir& dir,
                                      const std::string& end, const std::string& device,
                                      const std::vector<std::string>& role) {
  // Runs OpenVPN inside the namespace through `ip netns exec`. The shared options are fixed here,
  // and the server or client options in `role` go last.
  std::vector<std::string> argv = {"/usr/bin/ip", "netns", "exec", ns.name(), "/usr/sbin/openvpn",
                                   "--dev", device, "--dev-type", "tun", "--proto", "udp4",
                                   "--ca", dir.file("ca.crt"), "--cert", dir.file(end + ".crt"),
                                   "--key", dir.file(end + ".key"), "--data-ciphers", "AES-256-GCM",
                                   "--disable-dco", "--verb", "3", "--log", dir.file(end + ".log")};
  // Appending after the shared options lets one helper build both command lines.
  argv.insert(argv.end(), role.begin(), role.end());
  return argv;
}

}  // namespace

OpenVpnPair::OpenVpnPair() {
  const std::string veth_server = device_name("qvov", server_), veth_client = device_name("qvow", client_);
  must(qc::testing::run_command("ip link add " + veth_server + " netns " + server_.name() + " type veth peer name " +
                                veth_client + " netns " + client_.name()),
       "veth");
  must(server_.run("ip addr add " + std::string(kServerVeth) + "/24 dev " + veth_server + " && ip link set " +
                   veth_server + " up"),
       "server veth address");
  must(client_.run("ip addr add " + std::string(kClientVeth) + "/24 dev " + veth_client + " && ip link set " +
                   veth_client + " up"),
       "client veth address");
  make_certificates(dir_);
  server_process_ = std::make_unique<helper::testing::Child>(
      openvpn_argv(server_, dir_, "server", device_name("qvot", server_),
                   {"--server", "10.83.0.0", "255.255.255.0", "--topology", "subnet", "--local", kServerVeth,
                    "--port", "1194", "--dh", "none"}));
  client_process_ = std::make_unique<helper::testing::Child>(
      openvpn_argv(client_, dir_, "client", device_name("qvot", client_),
                   {"--client", "--remote", kServerVeth, "1194", "--nobind", "--remote-cert-tls", "server"}));
  // Up once a ping crosses the tunnel (the handshake takes a moment).
  for (int attempt = 0; attempt < 60; ++attempt) {
    // Each attempt waits up to 1 s for a reply and then sleeps 500 ms. Sixty attempts therefore
    // allow about 30 to 90 seconds.
    if (client_.run(std::string("ping -c 1 -W 1 ") + kServerAddress + " >/dev/null") == 0) return;
    // A zero-length wait on either child reporting it done stops the retries early, since the
    // tunnel cannot come up then.
    if (client_process_->wait(std::chrono::seconds(0)) || server_process_->wait(std::chrono::seconds(0))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::string log;
  // The last lines of both logs go into the exception text. The status of tail is not checked.
  qc::testing::run_command("tail -n 20 " + dir_.file("server.log") + " " + dir_.file("client.log"), &log);
  throw std::runtime_error("OpenVPN pair: the tunnel did not come up\n" + log);
}

OpenVpnPair::~OpenVpnPair() {
  // Client first, then server. Null entries are skipped, and each stop waits at most 10 s.
  for (auto* process : {&client_process_, &server_process_}) {
    if (!*process) continue;
    (*process)->signal(SIGTERM);
    (*process)->wait(std::chrono::seconds(10));
  }
}

// Both pointers are set whenever the constructor returned, so these accessors dereference without
// a check.
pid_t OpenVpnPair::client_pid() const { return client_process_->pid(); }
pid_t OpenVpnPair::server_pid() const { return server_process_->pid(); }

}  // namespace qv::bench
