// UDP flows over VLESS: one XUDP session (its own mux stream) per flow.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/task_set.h"
#include "outbounds/vless_outbound.h"
#include "vless/client.h"
#include "vless/udp_session.h"

namespace qc::outbounds {

namespace asio = boost::asio;
using contract::TunRuntimeError;
using contract::UdpReceiveError;

namespace {

// Datagrams queued each way between the flow and its XUDP session.
constexpr std::size_t kSessionQueue = 64;

// Both channel ends go into the session's run, and its result is discarded, so the flow learns how
// the session ended only through the downlink.
asio::awaitable<void> run_session(std::unique_ptr<vless::VlessRealityVisionUdpSession> session,
                                  kit::ChannelReceiver<std::vector<std::uint8_t>> uplink,
                                  kit::ChannelSender<vless::XudpPacket> downlink) {
  // Whatever ends it, the closed downlink tells the flow.
  (void)co_await session->run(std::move(uplink), std::move(downlink));
}

// Connects one flow to one XUDP session through two bounded channels of kSessionQueue datagrams
// each. send pushes into the uplink, receive drains the downlink, and a task in tasks_ runs the
// session between them.
class VlessUdpSession final : public contract::UdpSession {
 public:
  // Keeps the uplink's sender and the downlink's receiver, and gives the opposite ends to the task
  // spawned on the given executor.
  VlessUdpSession(asio::any_io_executor executor, std::unique_ptr<vless::VlessRealityVisionUdpSession> session)
      : tasks_(std::move(executor)) {
    auto [uplink_sender, uplink] = kit::make_channel<std::vector<std::uint8_t>>(kSessionQueue);
    auto [downlink, downlink_receiver] = kit::make_channel<vless::XudpPacket>(kSessionQueue);
    uplink_ = std::move(uplink_sender);
    downlink_ = std::move(downlink_receiver);
    tasks_.spawn("VLESS UDP session", run_session(std::move(session), std::move(uplink), std::move(downlink)));
  }

  // The session has one destination; every payload goes there.
  asio::awaitable<std::size_t> send(const contract::Destination&,
                                    std::span<std::vector<std::uint8_t>> payloads) override {
    // Returns the number of payloads not queued, counting the one that failed. With 5 payloads and
    // a failure at index 2 it returns 3, and 0 means all went. Payloads already queued have been
    // moved from.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      if (!uplink_) co_return payloads.size() - i;
      auto sent = co_await uplink_->send(std::move(payloads[i]));
      if (!sent) co_return payloads.size() - i;
    }
    co_return 0;
  }

  // Takes as many queued datagrams as fit under max without waiting, and waits for the downlink
  // only when it took none.
  asio::awaitable<Expected<void, UdpReceiveError>> receive(std::vector<contract::ReceivedDatagram>& into,
                                                           std::size_t max) override {
    for (;;) {
      if (!downlink_) co_return unexpected(UdpReceiveError::Closed);
      while (into.size() < max) {
        auto packet = downlink_->try_receive();
        if (!packet) {
          // The session ended on its own: an error of this flow.
          if (packet.error() == kit::TryReceiveError::Closed && into.empty()) {
            co_return unexpected(UdpReceiveError::Failed);
          }
          break;
        }
        into.push_back(contract::ReceivedDatagram{std::move(packet->payload), std::move(packet->source)});
      }
      if (!into.empty()) co_return Expected<void, UdpReceiveError>();
      auto [error] = co_await downlink_->async_wait_ready(asio::as_tuple(asio::use_awaitable));
      // A failed wait, as after close(), is reported as Closed, not Failed.
      if (error) co_return unexpected(UdpReceiveError::Closed);
    }
  }

  // Open until close() resets the uplink or the uplink channel reports itself closed.
  bool is_open() const override { return uplink_ && !uplink_->is_closed(); }

  // Drops the stream without a close_notify, as a flow that is given up.
  void close() override {
    // Aborts the session task before dropping both channel ends; afterwards send reports every
    // payload unsent and receive returns Closed.
    tasks_.abort_all();
    uplink_.reset();
    downlink_.reset();
  }

 private:
  kit::TaskSet tasks_;
  std::optional<kit::ChannelSender<std::vector<std::uint8_t>>> uplink_;
  std::optional<kit::ChannelReceiver<vless::XudpPacket>> downlink_;
};

}  // namespace

asio::awaitable<Expected<contract::UdpSessionPtr, TunRuntimeError>> VlessOutbound::open_udp(
    contract::Destination target, contract::UdpSetupObserver observer) {
  // A local copy of the shared pointer keeps the client alive across the suspension below.
  auto client = client_;
  const auto started = std::chrono::steady_clock::now();
  auto session = co_await client->open_udp(std::move(target));
  // The observer gets the open's elapsed time and its success or failure, so failed opens are
  // sampled too.
  if (observer) observer(std::chrono::steady_clock::now() - started, session.has_value());
  if (!session) co_return unexpected(TunRuntimeError::outbound(session.error().message()));
  // The session task runs on the executor of the coroutine that opened the flow.
  auto executor = co_await asio::this_coro::executor;
  co_return std::make_unique<VlessUdpSession>(executor, std::move(*session));
}

}  // namespace qc::outbounds
