// UDP sessions of the pool and the routed outbound.
#include "tun/pool.h"
#include "tun/routed.h"

namespace qc::tun {

namespace asio = boost::asio;

namespace {

// A candidate's session; when the candidate can carry no more UDP, new flows
// of the pool move on to the next candidate.
class PoolUdpSession final : public contract::UdpSession {
 public:
  PoolUdpSession(contract::UdpSessionPtr inner, std::weak_ptr<TunOutboundPool> pool, std::size_t index)
      : inner_(std::move(inner)), pool_(std::move(pool)), index_(index) {}

  asio::awaitable<std::size_t> send(const contract::Destination& to,
                                    std::span<std::vector<std::uint8_t>> payloads) override {
    co_return co_await inner_->send(to, payloads);
  }
  asio::awaitable<Expected<void, contract::UdpReceiveError>> receive(std::vector<contract::ReceivedDatagram>& into,
                                                                   std::size_t max) override {
    auto received = co_await inner_->receive(into, max);
    if (!received && received.error() == contract::UdpReceiveError::OutboundFailed) {
      if (auto pool = pool_.lock()) pool->advance_udp(index_);
    }
    co_return received;
  }
  bool is_open() const override { return inner_->is_open(); }
  void close() override { inner_->close(); }

 private:
  contract::UdpSessionPtr inner_;
  std::weak_ptr<TunOutboundPool> pool_;
  std::size_t index_;
};

}  // namespace

asio::awaitable<Expected<contract::UdpSessionPtr, TunRuntimeError>> TunOutboundPool::open_udp(
    contract::Destination target, contract::UdpSetupObserver) {
  const std::shared_ptr<TunOutboundPool> pool = shared_from_this();
  const std::size_t index = pool->udp_index();
  auto candidate = pool->candidate(index);
  if (!candidate) co_return unexpected(TunRuntimeError(TunRuntimeError::Kind::Failed));
  // Samples taken before a network change are not the new path's.
  std::weak_ptr<TunOutboundPool> weak = pool;
  const std::uint32_t generation = pool->network();
  contract::UdpSetupObserver observer = [weak, index, generation](std::chrono::nanoseconds elapsed, bool success) {
    if (auto held = weak.lock()) held->record_setup(generation, index, elapsed, success);
  };
  auto opened = co_await candidate->outbound().open_udp(std::move(target), std::move(observer));
  if (!opened) co_return unexpected(std::move(opened.error()));
  co_return std::make_unique<PoolUdpSession>(std::move(*opened), weak, index);
}

asio::awaitable<Expected<contract::UdpSessionPtr, TunRuntimeError>> RoutedTun::open_udp(contract::Destination,
                                                                                        contract::UdpSetupObserver) {
  // Routed traffic is split per pool by the dispatch.
  co_return unexpected(TunRuntimeError(TunRuntimeError::Kind::Failed));
}

}  // namespace qc::tun
