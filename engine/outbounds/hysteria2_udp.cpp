// UDP flows over Hysteria 2: every flow of a client is a session id on the
// client's current QUIC session; one receive loop per client hands each
// datagram that comes back to the flow of its session id.
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hysteria2/client.h"
#include "kit/task_set.h"
#include "outbounds/hysteria2_outbound.h"
#include "tun/udp_tables.h"

namespace qc::outbounds {

namespace asio = boost::asio;
using contract::TunRuntimeError;
using contract::UdpReceiveError;

namespace {

// Answers of one flow waiting for the relay to take them.
constexpr std::size_t kInbox = 256;

// What the receive loop hands one flow: its answers, and an empty entry for
// a fault of the shared connection that the flow reports.
using InboxItem = std::optional<contract::ReceivedDatagram>;
// Shared by a flow and the mux: the flow rewrites target on send, the receive loop filters answers
// on target_text, and end_all fills end.
struct Inbox {
  std::optional<kit::ChannelSender<InboxItem>> sender;  // gone once the flow ended
  contract::Destination target;  // answers must come from the flow's target
  std::string target_text;
  std::optional<UdpReceiveError> end;
};

// Sends one datagram and keeps its packet id across a resend. A session already closed is replaced
// before the first try; one that closes during the send is replaced once for a single resend.
// False when UDP is off, a reconnect fails, or the send fails.
asio::awaitable<bool> send_one(hysteria2::Hysteria2Client& client, std::uint32_t session_id,
                               const contract::Destination& target, std::span<const std::uint8_t> payload) {
  if (!client.udp_supported()) co_return false;
  const std::uint16_t packet_id = client.next_packet_id();
  auto session = co_await client.current_session();
  if (session->close_reason()) {
    auto replaced = co_await client.reconnect_if_current(session);
    if (!replaced) co_return false;
    session = *replaced;
  }
  if (client.send_udp_on(session, target, payload, session_id, packet_id)) co_return true;
  // A send that fails on a session still open is not retried.
  if (!session->close_reason()) co_return false;
  auto replaced = co_await client.reconnect_if_current(session);
  // The replacement must itself offer UDP before the resend.
  if (!replaced || !(*replaced)->udp_supported()) co_return false;
  // Named: g++ 12 mishandles temporaries with destructors in co_return expressions.
  const auto resent = client.send_udp_on(*replaced, target, payload, session_id, packet_id);
  co_return resent.has_value();
}

}  // namespace

// Lives while any flow holds it; Hysteria2Outbound keeps only a weak pointer. It maps session ids
// to inboxes and owns the one receive task.
class Hysteria2UdpMux : public std::enable_shared_from_this<Hysteria2UdpMux> {
 public:
  Hysteria2UdpMux(asio::any_io_executor executor, std::shared_ptr<hysteria2::Hysteria2Client> client,
                  tun::UdpSessionIds ids)
      : client_(std::move(client)), ids_(std::move(ids)), receiver_(std::move(executor)) {}

  const std::shared_ptr<hysteria2::Hysteria2Client>& client() const noexcept { return client_; }

  std::pair<std::uint32_t, std::shared_ptr<Inbox>> add(kit::ChannelSender<InboxItem> sender,
                                                       const contract::Destination& target) {
    // deliver finds the flow by this id in each received packet; remove releases it for reuse.
    const std::uint32_t id = ids_.take();
    auto inbox = std::make_shared<Inbox>(Inbox{std::move(sender), target, target.to_string(), {}});
    inboxes_.emplace(id, inbox);
    return {id, std::move(inbox)};
  }
  void remove(std::uint32_t id) {
    inboxes_.erase(id);
    ids_.release(id);
  }

  // Runs the receive loop while flows exist and the server carries UDP.
  void ensure_receiving() {
    // receiving_ allows at most one loop; the loop clears it when it stops, so a later send starts
    // a new one.
    if (receiving_ || inboxes_.empty() || !client_->udp_supported()) return;
    receiving_ = true;
    // The loop holds only a weak pointer, so once the last flow drops the mux the next lock fails
    // and the loop ends.
    receiver_.spawn("Hysteria 2 UDP receive", receive_loop(weak_from_this(), client_));
  }

 private:
  static asio::awaitable<void> receive_loop(std::weak_ptr<Hysteria2UdpMux> weak,
                                            std::shared_ptr<hysteria2::Hysteria2Client> client) {
    for (;;) {
      // The wait holds no mux, so the mux may be gone when it returns; hence the lock right after.
      auto received = co_await client->receive_udp();
      auto mux = weak.lock();
      if (!mux) co_return;
      // An idle connection is not a fault: the loop keeps waiting while flows exist.
      if (!received && received.error().kind() == hysteria2::Hysteria2RuntimeError::Kind::ConnectionIdle) {
        if (mux->inboxes_.empty()) break;
        continue;
      }
      if (!received) {
        // A failed connection ends every flow with OutboundFailed; any other error is reported
        // once as transient, then the loop pauses 100 ms and tries again.
        if (client->connection_failed()) {
          mux->end_all(UdpReceiveError::OutboundFailed);
          break;
        }
        mux->tell_fault();
        // The strong pointer is dropped during the pause so the mux can be destroyed meanwhile; it
        // is locked again afterwards.
        mux.reset();
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        auto [error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        mux = weak.lock();
        if (!mux) co_return;
      } else {
        mux->deliver(std::move(*received));
      }
      // Stops when no flow remains or the server no longer carries UDP.
      if (mux->inboxes_.empty() || !client->udp_supported()) break;
    }
    // Reached only through break; clearing receiving_ lets ensure_receiving start a fresh loop.
    if (auto mux = weak.lock()) mux->receiving_ = false;
  }

  void deliver(hysteria2::ReassembledUdpPacket packet) {
    auto found = inboxes_.find(packet.session_id);
    // Drops packets for unknown ids or from any address other than the flow's latest target, e.g.
    // after a flow sends to a new target, answers from its old one are dropped.
    if (found == inboxes_.end() || found->second->target_text != packet.address) return;
    auto& inbox = *found->second;
    // try_send's result is ignored, so an answer the full inbox cannot take is dropped rather than
    // waited for.
    if (inbox.sender) (void)inbox.sender->try_send(contract::ReceivedDatagram{std::move(packet.payload), inbox.target});
  }
  void end_all(UdpReceiveError why) {
    for (auto& [id, inbox] : inboxes_) {
      // end is set before the sender goes, so the flow finds the reason once its channel reports
      // Closed.
      inbox->end = why;
      inbox->sender.reset();
    }
  }
  // One flow tells it, so the fault counts once.
  void tell_fault() {
    if (inboxes_.empty()) return;
    // The first entry in unordered_map order, which is unspecified, gets the empty item.
    auto& inbox = *inboxes_.begin()->second;
    if (inbox.sender) (void)inbox.sender->try_send(InboxItem{});
  }

  std::shared_ptr<hysteria2::Hysteria2Client> client_;
  tun::UdpSessionIds ids_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Inbox>> inboxes_;
  kit::TaskSet receiver_;
  bool receiving_ = false;
};

namespace {

// One UDP flow: a channel of at most kInbox answers fed by the mux, and an id registered in the
// mux until close.
class Hysteria2UdpSession final : public contract::UdpSession {
 public:
  Hysteria2UdpSession(std::shared_ptr<Hysteria2UdpMux> mux, const contract::Destination& target) : mux_(std::move(mux)) {
    auto [sender, receiver] = kit::make_channel<InboxItem>(kInbox);
    answers_ = std::move(receiver);
    std::tie(id_, inbox_) = mux_->add(std::move(sender), target);
  }
  ~Hysteria2UdpSession() override { close(); }

  // Each payload on its own: one that fails is lost, the next is tried.
  asio::awaitable<std::size_t> send(const contract::Destination& to,
                                    std::span<std::vector<std::uint8_t>> payloads) override {
    // After close every payload counts as lost.
    if (!mux_) co_return payloads.size();
    auto mux = mux_;
    // A new destination retargets the inbox, so answers are accepted only from the latest target.
    if (!(inbox_->target == to)) {
      inbox_->target = to;
      inbox_->target_text = to.to_string();
    }
    std::size_t lost = 0;
    for (const auto& payload : payloads) {
      if (!co_await send_one(*mux->client(), id_, to, payload)) ++lost;
    }
    mux->ensure_receiving();
    // The count of lost payloads, not of sent ones.
    co_return lost;
  }

  asio::awaitable<Expected<void, UdpReceiveError>> receive(std::vector<contract::ReceivedDatagram>& into,
                                                           std::size_t max) override {
    for (;;) {
      if (!mux_) co_return unexpected(UdpReceiveError::Closed);
      bool closed = false;
      // Takes what is ready without waiting, up to max.
      while (into.size() < max) {
        auto answer = answers_->try_receive();
        if (!answer) {
          closed = answer.error() == kit::TryReceiveError::Closed;
          break;
        }
        if (!*answer) {
          if (!into.empty()) break;  // told on the next call
          co_return unexpected(UdpReceiveError::Transient);
        }
        into.push_back(std::move(**answer));
      }
      if (!into.empty()) co_return Expected<void, UdpReceiveError>();
      // A closed channel reports end_all's reason, or Closed when none was set.
      if (closed) co_return unexpected(inbox_->end.value_or(UdpReceiveError::Closed));
      // Waits only when nothing was collected, then loops to take what arrived.
      auto [error] = co_await answers_->async_wait_ready(asio::as_tuple(asio::use_awaitable));
      if (error) co_return unexpected(UdpReceiveError::Closed);
    }
  }

  // A failed connection ends the flow; the next datagram of its pair opens a new one.
  bool is_open() const override { return mux_ && !inbox_->end && !mux_->client()->connection_failed(); }

  // A second call does nothing, and the destructor calls it; after remove, the mux drops answers
  // for this id.
  void close() override {
    if (!mux_) return;
    mux_->remove(id_);
    mux_.reset();
  }

 private:
  std::shared_ptr<Hysteria2UdpMux> mux_;
  std::uint32_t id_ = 0;
  std::shared_ptr<Inbox> inbox_;
  std::optional<kit::ChannelReceiver<InboxItem>> answers_;
};

}  // namespace

// The setup observer is not used.
asio::awaitable<Expected<contract::UdpSessionPtr, TunRuntimeError>> Hysteria2Outbound::open_udp(
    contract::Destination target, contract::UdpSetupObserver) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Hysteria2UdpMux> mux;
  {
    // The mutex makes the weak-pointer check and the creation of a new mux one step, so concurrent
    // opens share a single mux.
    std::lock_guard lock(udp_lock_);
    mux = udp_.lock();
    if (!mux) {
      auto ids = tun::UdpSessionIds::create();
      if (ids) {
        mux = std::make_shared<Hysteria2UdpMux>(executor, client_, std::move(*ids));
        udp_ = mux;
      }
    }
  }
  // Only a failed UdpSessionIds::create leaves mux null, reported as RandomnessUnavailable.
  if (!mux) co_return unexpected(TunRuntimeError(TunRuntimeError::Kind::RandomnessUnavailable));
  co_return std::make_unique<Hysteria2UdpSession>(std::move(mux), target);
}

}  // namespace qc::outbounds
