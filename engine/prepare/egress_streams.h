#pragma once
// The egress check through a candidate's own client: a fresh proxied stream
// to the trace service, adapted to the check's stream interface.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kit/expected.h"
#include "runtime/start_config.h"
#include "runtime/start_error.h"

namespace qc::vless {
class VlessRealityVisionClient;
}
namespace qc::hysteria2 {
class Hysteria2Client;
}

namespace qc::prepare {

// The exit country, or invalid_configuration (bad host, port 0),
// connection_failed (no stream) or egress_verification_failed.
boost::asio::awaitable<Expected<std::string, runtime::StartError>> verify_vless_egress(
    std::shared_ptr<vless::VlessRealityVisionClient> client, runtime::VerificationConfig verification);
boost::asio::awaitable<Expected<std::string, runtime::StartError>> verify_hysteria_egress(
    std::shared_ptr<hysteria2::Hysteria2Client> client, runtime::VerificationConfig verification);

}  // namespace qc::prepare
