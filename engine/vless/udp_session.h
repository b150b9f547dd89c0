#pragma once
// One UDP flow over VLESS: one mux stream carrying one XUDP session (id 0) to
// one destination. run() moves datagrams both ways until the uplink channel
// closes (clean close) or the stream fails.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "contract/connection_counters.h"
#include "contract/destination.h"
#include "kit/channel.h"
#include "kit/expected.h"
#include "vless/runtime_error.h"
#include "vless/stream.h"
#include "vless/xudp.h"

namespace qc::vless {

class VlessRealityVisionUdpSession {
 public:
  VlessRealityVisionUdpSession(std::unique_ptr<VlessRealityVisionStream> stream, contract::Destination destination,
                               std::shared_ptr<contract::ConnectionCounters> counters)
      : stream_(std::move(stream)),
        decoder_(destination),
        destination_(std::move(destination)),
        counters_(std::move(counters)) {}

  // Consumes the session. Success when the uplink channel closed and the
  // stream closed cleanly; otherwise the error that ended it.
  boost::asio::awaitable<Expected<void, VlessRealityVisionRuntimeError>> run(
      kit::ChannelReceiver<std::vector<std::uint8_t>> uplink, kit::ChannelSender<XudpPacket> downlink);

  const contract::Destination& destination() const noexcept { return destination_; }
  std::string debug_string() const {
    return "VlessRealityVisionUdpSession { destination: " + destination_.debug_string() + ", .. }";
  }

 private:
  std::unique_ptr<VlessRealityVisionStream> stream_;
  XudpDecoder decoder_;
  contract::Destination destination_;
  std::shared_ptr<contract::ConnectionCounters> counters_;
  XudpEncoder encoder_{0};
};

}  // namespace qc::vless
