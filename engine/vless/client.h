#pragma once
// The VLESS+REALITY+Vision client of one server. Every open makes a fresh TCP
// connection (directly, or through another client used as an upstream relay),
// runs the REALITY handshake, sends the VLESS request with the Vision flow and
// one padded frame, and hands back the stream. The client owns the byte
// counters of everything it carries.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "contract/connection_counters.h"
#include "contract/destination.h"
#include "contract/socket_protector.h"
#include "contract/timeout_policy.h"
#include "core/endpoint.h"
#include "kit/expected.h"
#include "reality/config.h"
#include "reality/tls_config.h"
#include "vless/request.h"
#include "vless/runtime_error.h"
#include "vless/stream.h"
#include "vless/user_id.h"

namespace qc::vless {

class VlessRealityVisionClient;
class VlessRealityVisionUdpSession;

struct VlessRealityVisionRuntimeOptions {
  boost::asio::ip::tcp::endpoint server_address;
  contract::TimeoutPolicy timeout;  // connect and handshake are used
  std::array<std::uint8_t, 3> reality_client_version{26, 3, 27};
  std::uint64_t initial_padding_bytes = 0;  // at most 16384
  contract::SharedSocketProtector socket_protector;
  bool require_socket_protection = false;
  std::shared_ptr<VlessRealityVisionClient> upstream_relay;

  std::string debug_string() const;
};

struct VlessRealityVisionClientConfig {
  boost::asio::ip::tcp::endpoint server_address;
  std::string server_name;
  UserId user_id;
  reality::RealityClientConfig reality;
  contract::TimeoutPolicy timeout;
  std::uint64_t initial_padding_bytes = 0;
  contract::SharedSocketProtector socket_protector;
  bool require_socket_protection = false;
  std::shared_ptr<VlessRealityVisionClient> upstream_relay;
  // Anchors that judge a cover site's certificate: the platform's web-PKI set;
  // tests put their own test CA here.
  reality::RootStore trust_anchors = reality::public_roots();

  static Expected<VlessRealityVisionClientConfig, VlessRealityVisionRuntimeError> from_endpoint(
      const core::VlessRealityVisionConfig& endpoint, VlessRealityVisionRuntimeOptions options);
  Expected<void, VlessRealityVisionRuntimeError> validate() const;
  std::string debug_string() const;
};

using StreamPtr = std::unique_ptr<VlessRealityVisionStream>;

class VlessRealityVisionClient : public std::enable_shared_from_this<VlessRealityVisionClient> {
 public:
  static Expected<std::shared_ptr<VlessRealityVisionClient>, VlessRealityVisionRuntimeError> create(
      VlessRealityVisionClientConfig config);

  // One fresh connection per call; `header` is the TCP form for a destination
  // or the mux form for XUDP. The data plane opens flows with it; open_tcp is
  // the same operation for the runtime's race and egress check.
  boost::asio::awaitable<Expected<StreamPtr, VlessRealityVisionRuntimeError>> open_stream(RequestHeader header);
  boost::asio::awaitable<Expected<StreamPtr, VlessRealityVisionRuntimeError>> open_tcp(contract::Destination destination);
  // The data plane's spelling of open_tcp.
  boost::asio::awaitable<Expected<StreamPtr, VlessRealityVisionRuntimeError>> open_stream(contract::Destination destination) {
    return open_tcp(std::move(destination));
  }
  boost::asio::awaitable<Expected<std::unique_ptr<VlessRealityVisionUdpSession>, VlessRealityVisionRuntimeError>>
  open_udp(contract::Destination destination);

  const std::shared_ptr<contract::ConnectionCounters>& counters() const noexcept { return counters_; }
  const VlessRealityVisionClientConfig& config() const noexcept { return config_; }
  std::string debug_string() const;

 private:
  explicit VlessRealityVisionClient(VlessRealityVisionClientConfig config)
      : config_(std::move(config)), counters_(contract::ConnectionCounters::make()) {}

  VlessRealityVisionClientConfig config_;
  std::shared_ptr<contract::ConnectionCounters> counters_;
};

}  // namespace qc::vless
