// Built when the VLESS client is not part of the build: every VLESS operation refuses.
#include "tun/vless_glue.h"

namespace qc::tun {

// Both arguments are ignored; nothing is opened and the result is always ConfigInvalid.
boost::asio::awaitable<Expected<VlessStreamPtr, TunRuntimeError>> open_vless_stream(
    std::shared_ptr<vless::VlessRealityVisionClient>, contract::Destination) {
  co_return unexpected(TunRuntimeError(TunRuntimeError::Kind::ConfigInvalid));
}

// No bytes move on the stack, and the stream pointer is just released.
boost::asio::awaitable<Expected<void, TunRuntimeError>> pump_vless(pktstack::TcpStream&, VlessStreamPtr,
                                                                   std::chrono::nanoseconds) {
  co_return unexpected(TunRuntimeError(TunRuntimeError::Kind::ConfigInvalid));
}

boost::asio::awaitable<bool> run_vless_udp_flow(std::shared_ptr<vless::VlessRealityVisionClient>, contract::Destination,
                                                kit::ChannelReceiver<std::vector<std::uint8_t>>, VlessAnswer,
                                                std::function<void(std::chrono::nanoseconds, bool)> observed) {
  // observed still gets one call, with zero duration and failure, so anything that records open
  // attempts sees this flow as a failed open.
  if (observed) observed(std::chrono::nanoseconds(0), false);
  co_return false;
}

}  // namespace qc::tun
