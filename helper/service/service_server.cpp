#include "helper/service/service_server.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "helper/protocol/constants.h"
#include "helper/protocol/frame.h"
#include "helper/protocol/messages.h"
#include "helper/service/peer_identity.h"

namespace qv::helper {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {
// Above this many unsent reply bytes a connection stops reading until its peer
// catches up, so a client that never reads cannot make the daemon buffer
// without end.
constexpr std::size_t kMaxQueuedBytes = 4 * kMaxMessageBytes;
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
  Connection(ServiceServer& server, Socket socket, PeerIdentity peer)
      : server_(server), socket_(std::move(socket)), peer_(peer), buffer_(64 * 1024) {}

  const PeerIdentity& peer() const { return peer_; }
  bool closed() const { return closed_; }

  void start() { read_next(); }

  void send(uint64_t frame_id, std::string_view body) {
    if (closed_) return;
    queued_bytes_ += kFrameHeaderBytes + body.size();
    outbox_.push_back(encode_frame(frame_id, body));
    if (!writing_) write_next();
  }

  // Ends the connection; `notify` tells the server it is gone.
  void close(bool notify) {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (notify) server_.connection_gone(shared_from_this());
  }

 private:
  void read_next() {
    if (closed_ || reading_) return;
    if (queued_bytes_ > kMaxQueuedBytes) return;  // resumed by write_next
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
    while (!input.empty() && !closed_) {
      std::size_t used = 0;
      auto event = decoder_.feed(input, used);
      input = input.subspan(used);
      switch (event) {
        case FrameDecoder::Event::NeedMore:
          break;
        case FrameDecoder::Event::Frame:
          server_.admit(shared_from_this(), decoder_.id(), decoder_.body());
          continue;
        case FrameDecoder::Event::Oversized:
          send(decoder_.id(), kRefusalText);
          continue;
        case FrameDecoder::Event::Fatal:
          close(true);
          return;
      }
      break;
    }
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
  FrameDecoder decoder_{kMaxMessageBytes};
  std::vector<uint8_t> buffer_;
  std::deque<std::string> outbox_;
  std::size_t queued_bytes_ = 0;
  bool reading_ = false;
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
      if (connections_.size() >= options_.max_connections) {
        socket.close(error);
      } else {
        PeerIdentity peer;
        // Unreadable credentials leave the peer at uid 0, which is refused.
        read_peer_identity(socket.native_handle(), options_.application, peer);
        auto connection = std::make_shared<Connection>(*this, std::move(socket), peer);
        connections_.insert(connection);
        connection->start();
      }
    }
    accept_next();
  });
}

void ServiceServer::admit(const std::shared_ptr<Connection>& connection, uint64_t frame_id, std::string body) {
  const PeerIdentity& peer = connection->peer();
  const bool refused = !is_valid_utf8(body) || peer.euid < options_.uid_min || !peer.allowed_executable ||
                       (owner_ && owner_ != connection) || pending_.size() >= options_.max_pending;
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
  entry.connection->send(entry.frame_id, text);
}

void ServiceServer::connection_gone(const std::shared_ptr<Connection>& connection) {
  connections_.erase(connection);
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
