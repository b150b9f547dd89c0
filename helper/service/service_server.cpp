#include "helper/service/service_server.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "helper/protocol/constants.h"
#include "helper/protocol/frame.h"
#include "helper/protocol/messages.h"
#include "helper/protocol/utf8.h"

namespace qv::helper {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {
// Above this many unsent reply bytes a connection stops reading until its peer
// catches up, so a client that never reads cannot make the daemon buffer
// without end.
constexpr std::size_t kMaxQueuedBytes = 4 * kMaxMessageBytes;
// A refused peer has only refusals to read, so nothing is worth holding for
// it: once this many wait unsent behind what its socket already holds, it has
// stopped reading them and is closed.
constexpr std::size_t kMaxQueuedRefusalBytes = 64 * 1024;
}  // namespace

// Replies may arrive from any thread and after the server is gone; the gate
// knows whether there is still a server to hand them to.
struct ServiceServer::ReplyGate {
  std::mutex mutex;
  ServiceServer* server = nullptr;
  asio::io_context::executor_type executor;
  explicit ReplyGate(asio::io_context& io) : executor(io.get_executor()) {}
};

struct ServiceServer::Acceptor {
  asio::local::stream_protocol::acceptor acceptor;
  Acceptor(asio::io_context& io, int fd) : acceptor(io, asio::local::stream_protocol(), fd) {}
};

class ServiceServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // A `checked` peer passed the user and executable checks at accept; the
  // bodies of the others are skipped unread, since all of them are refused.
  Connection(ServiceServer& server, Socket socket, PeerIdentity peer, bool checked)
      : server_(server),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        checked_(checked),
        decoder_(checked ? kMaxMessageBytes : 0),
        buffer_(checked ? 64 * 1024 : 4 * 1024),
        idle_timer_(socket_.get_executor()) {}

  const PeerIdentity& peer() const { return peer_; }
  bool checked() const { return checked_; }
  bool closed() const { return closed_; }
  // When a message last completed or a reply was queued (else the accept).
  std::chrono::steady_clock::time_point last_active() const { return last_active_; }

  void start() {
    arm_idle_timer();
    read_next();
  }

  void send(uint64_t frame_id, std::string_view body) {
    if (closed_) return;
    last_active_ = std::chrono::steady_clock::now();
    queued_bytes_ += kFrameHeaderBytes + body.size();
    outbox_.push_back(encode_frame(frame_id, body));
    if (!writing_) write_next();
  }

  // Ends the connection; `notify` tells the server it is gone.
  void close(bool notify) {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    idle_timer_.cancel();
    socket_.close(ignored);
    if (notify) server_.connection_gone(shared_from_this());
  }

 private:
  // A message must be complete within the idle limit of its first byte (or of
  // the accept). A checked peer may then wait between messages as long as it
  // likes; a refused one has nothing to wait for.
  void arm_idle_timer() {
    idle_timer_armed_ = true;
    idle_timer_.expires_after(server_.options_.idle_limit);
    idle_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
      auto self = weak.lock();
      if (error || !self || self->closed_) return;
      self->close(true);
    });
  }

  void stop_idle_timer() {
    if (!idle_timer_armed_) return;
    idle_timer_armed_ = false;
    idle_timer_.cancel();
  }

  void update_idle_timer(bool completed_message) {
    if (!checked_) {
      if (completed_message) arm_idle_timer();
      return;
    }
    if (decoder_.between_frames() && messages_ > 0) {
      stop_idle_timer();
    } else if (!idle_timer_armed_) {
      arm_idle_timer();
    }
  }

  // While a checked peer leaves too many replies unread, reading pauses,
  // maybe halfway through a message whose rest the daemon itself now holds
  // back: the limit for completing a message does not run until reading
  // resumes, and then starts afresh. A refused peer is not waited for.
  void read_next() {
    if (closed_ || reading_) return;
    if (!checked_ && queued_bytes_ > kMaxQueuedRefusalBytes) {
      close(true);
      return;
    }
    if (queued_bytes_ > kMaxQueuedBytes) {  // resumed by write_next
      paused_ = true;
      stop_idle_timer();
      return;
    }
    if (paused_) {
      paused_ = false;
      update_idle_timer(false);
    }
    reading_ = true;
    socket_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](auto error, std::size_t n) {
      self->reading_ = false;
      if (error || self->closed_) {
        self->close(true);
        return;
      }
      self->consume(n);
    });
  }

  void consume(std::size_t n) {
    std::span<const uint8_t> input(buffer_.data(), n);
    bool completed = false;
    while (!input.empty() && !closed_) {
      std::size_t used = 0;
      auto event = decoder_.feed(input, used);
      input = input.subspan(used);
      switch (event) {
        case FrameDecoder::Event::NeedMore:
          break;
        case FrameDecoder::Event::Frame:
          ++messages_;
          completed = true;
          server_.admit(shared_from_this(), decoder_.id(), decoder_.body());
          continue;
        case FrameDecoder::Event::Oversized:
          ++messages_;
          completed = true;
          send(decoder_.id(), kRefusalText);
          continue;
        case FrameDecoder::Event::Fatal:
          close(true);
          return;
      }
      break;
    }
    if (closed_) return;
    if (completed) last_active_ = std::chrono::steady_clock::now();
    update_idle_timer(completed);
    read_next();
  }

  void write_next() {
    if (closed_ || outbox_.empty()) {
      writing_ = false;
      read_next();
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(outbox_.front()), [self = shared_from_this()](auto error, std::size_t) {
      if (self->closed_) return;
      if (error) {
        self->close(true);
        return;
      }
      self->queued_bytes_ -= self->outbox_.front().size();
      self->outbox_.pop_front();
      self->write_next();
    });
  }

  ServiceServer& server_;
  Socket socket_;
  PeerIdentity peer_;
  const bool checked_;
  FrameDecoder decoder_;
  std::vector<uint8_t> buffer_;
  asio::steady_timer idle_timer_;
  bool idle_timer_armed_ = false;
  std::size_t messages_ = 0;
  std::chrono::steady_clock::time_point last_active_ = std::chrono::steady_clock::now();
  std::deque<std::string> outbox_;
  std::size_t queued_bytes_ = 0;
  bool reading_ = false;
  bool paused_ = false;  // reading stopped for unread replies
  bool writing_ = false;
  bool closed_ = false;
};

ServiceServer::ServiceServer(asio::io_context& io, int listen_fd, ServiceServerOptions options,
                             RequestHandler& handler)
    : io_(io),
      acceptor_(std::make_unique<Acceptor>(io, listen_fd)),
      options_(std::move(options)),
      handler_(handler),
      gate_(std::make_shared<ReplyGate>(io)) {
  gate_->server = this;
}

ServiceServer::~ServiceServer() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->server = nullptr;
  }
  close();
}

void ServiceServer::start() { accept_next(); }

void ServiceServer::close() {
  closing_ = true;
  boost::system::error_code ignored;
  acceptor_->acceptor.close(ignored);
  auto connections = connections_;
  for (const auto& connection : connections) connection->close(false);
  connections_.clear();
  checked_per_uid_.clear();
  checked_count_ = 0;
  refused_count_ = 0;
  owner_.reset();
  pending_.clear();
}

void ServiceServer::accept_next() {
  if (closing_) return;
  acceptor_->acceptor.async_accept([this, gate = gate_](boost::system::error_code error, Socket socket) {
    // A closed acceptor still completes its last accept, possibly after the
    // server is gone; the gate tells.
    {
      std::lock_guard lock(gate->mutex);
      if (!gate->server) return;
    }
    if (closing_ || error == asio::error::operation_aborted) return;
    if (!error) {
      PeerIdentity peer;
      // Unreadable credentials leave the peer at uid 0, which is refused.
      read_peer_identity(socket.native_handle(), options_.application, peer);
      const bool checked = passes_checks(peer);
      if (!make_room(peer, checked)) {
        socket.close(error);
      } else {
        if (checked) {
          ++checked_count_;
          ++checked_per_uid_[peer.euid];
        } else {
          ++refused_count_;
        }
        auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(peer), checked);
        connections_.insert(connection);
        connection->start();
      }
    }
    accept_next();
  });
}

bool ServiceServer::passes_checks(const PeerIdentity& peer) const {
  return peer.euid >= options_.uid_min && peer.euid <= options_.uid_max && peer.allowed_executable;
}

std::size_t ServiceServer::connections_of(uint32_t euid) const {
  const auto same_user = checked_per_uid_.find(euid);
  return same_user == checked_per_uid_.end() ? 0 : same_user->second;
}

bool ServiceServer::is_active_session(uint32_t euid) const {
  return (owner_ && owner_->peer().euid == euid) || connections_of(euid) == 0;
}

std::shared_ptr<ServiceServer::Connection> ServiceServer::longest_idle_other_than(uint32_t euid) const {
  std::set<const Connection*> waiting;
  for (const auto& [id, entry] : pending_) waiting.insert(entry.connection.get());
  std::shared_ptr<Connection> idlest;
  for (const auto& connection : connections_) {
    if (!connection->checked() || connection->peer().euid == euid || connection == owner_ ||
        waiting.count(connection.get()) > 0)
      continue;
    if (!idlest || connection->last_active() < idlest->last_active()) idlest = connection;
  }
  return idlest;
}

bool ServiceServer::make_room(const PeerIdentity& peer, bool checked) {
  if (!checked) return refused_count_ < options_.max_refused_connections;
  if (connections_of(peer.euid) >= options_.max_connections_per_uid) return false;
  if (checked_count_ < options_.max_connections) return true;
  if (!is_active_session(peer.euid)) return false;
  const auto giving_way = longest_idle_other_than(peer.euid);
  if (!giving_way) return false;
  giving_way->close(true);  // its departure frees the slot (connection_gone)
  return checked_count_ < options_.max_connections;
}

void ServiceServer::admit(const std::shared_ptr<Connection>& connection, uint64_t frame_id, std::string body) {
  const PeerIdentity& peer = connection->peer();
  // The executable is checked again now: the process may have run another
  // program since it connected.
  const bool refused = !is_valid_utf8(body) || !connection->checked() ||
                       !peer.runs_allowed_executable(options_.application) || (owner_ && owner_ != connection) ||
                       pending_.size() >= options_.max_pending;
  if (refused) {
    connection->send(frame_id, kRefusalText);
    return;
  }
  owner_ = connection;
  const uint64_t id = ++next_request_id_;
  pending_[id] = PendingReply{connection, frame_id};
  handler_.request(std::move(body), peer.euid, id, [gate = gate_](uint64_t reply_id, std::string text) {
    if (text.empty()) text = "{}";
    std::lock_guard lock(gate->mutex);
    if (!gate->server) return;
    asio::post(gate->executor, [gate, reply_id, text = std::move(text)]() mutable {
      ServiceServer* server;
      {
        std::lock_guard inner(gate->mutex);
        server = gate->server;
      }
      if (server) server->deliver(reply_id, std::move(text));
    });
  });
}

void ServiceServer::deliver(uint64_t id, std::string text) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // its connection went away: dropped
  PendingReply entry = std::move(it->second);
  pending_.erase(it);
  // No reply may exceed what a client accepts; an oversized one is refused.
  if (text.size() > kMaxMessageBytes) text = std::string(kRefusalText);
  entry.connection->send(entry.frame_id, text);
}

void ServiceServer::connection_gone(const std::shared_ptr<Connection>& connection) {
  if (connections_.erase(connection) > 0) {
    if (connection->checked()) {
      --checked_count_;
      auto same_user = checked_per_uid_.find(connection->peer().euid);
      if (same_user != checked_per_uid_.end() && --same_user->second == 0) checked_per_uid_.erase(same_user);
    } else {
      --refused_count_;
    }
  }
  if (owner_ == connection) {
    owner_.reset();
    handler_.owner_gone();
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.connection == connection) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace qv::helper
