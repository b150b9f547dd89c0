#pragma once
// What the data plane does with a VLESS+REALITY+Vision client: open a TCP
// stream, relay it, run one UDP flow. Built against the client when it is part
// of the build; without it every VLESS operation refuses with ConfigInvalid.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "contract/destination.h"
#include "kit/channel.h"
#include "kit/expected.h"
#include "pktstack/tcp.h"
#include "tun/tun_error.h"

namespace qc::vless {
class VlessRealityVisionClient;
class VlessRealityVisionStream;
}  // namespace qc::vless

namespace qc::tun {

using VlessStreamPtr = std::shared_ptr<vless::VlessRealityVisionStream>;

boost::asio::awaitable<Expected<VlessStreamPtr, TunRuntimeError>> open_vless_stream(
    std::shared_ptr<vless::VlessRealityVisionClient> client, contract::Destination destination);

// The relay of a VLESS stream (a half-close of the application is not passed on).
boost::asio::awaitable<Expected<void, TunRuntimeError>> pump_vless(pktstack::TcpStream& stack, VlessStreamPtr stream,
                                                                   std::chrono::nanoseconds idle);

// One UDP flow over XUDP: opens the session to `target` (reporting the open's
// duration and outcome to `observed`), then moves payloads from `uplink` and
// hands every answer payload to `answer` until the session ends. Success when
// the session ended without error.
using VlessAnswer = std::function<bool(std::vector<std::uint8_t> payload)>;  // false: stop
boost::asio::awaitable<bool> run_vless_udp_flow(std::shared_ptr<vless::VlessRealityVisionClient> client,
                                                contract::Destination target,
                                                kit::ChannelReceiver<std::vector<std::uint8_t>> uplink,
                                                VlessAnswer answer,
                                                std::function<void(std::chrono::nanoseconds, bool)> observed);

}  // namespace qc::tun
