#pragma once
// OpenVPN 2.6 from Debian as a user-space TUN peer a Linux user might run
// instead of the product, for side-by-side figures: a server namespace and a
// client namespace joined by a veth, an OpenVPN server and client over UDP
// with AES-256-GCM (data-channel offload off, so both ends carry every packet
// through their TUN device in user space), and certificates of a throw-away
// test authority made with openssl for this run. A client in the client
// namespace reaches the server namespace's tunnel address through both.

#include <memory>
#include <string>

#include "helper/service/tests/daemon_process.h"
#include "netns/netns.h"

namespace qv::bench {

class OpenVpnPair {
 public:
  // Starts both ends and waits until the tunnel carries packets; throws when it does not.
  OpenVpnPair();
  ~OpenVpnPair();
  OpenVpnPair(const OpenVpnPair&) = delete;
  OpenVpnPair& operator=(const OpenVpnPair&) = delete;

  qc::testing::NetNamespace& client() { return client_; }
  qc::testing::NetNamespace& server() { return server_; }
  // The server's address inside the tunnel.
  static constexpr const char* kServerAddress = "10.83.0.1";
  pid_t client_pid() const;
  pid_t server_pid() const;

 private:
  qc::testing::NetNamespace server_, client_;
  helper::testing::ScratchDir dir_;
  std::unique_ptr<helper::testing::Child> server_process_, client_process_;
};

}  // namespace qv::bench
