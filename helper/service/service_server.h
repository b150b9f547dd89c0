#pragma once
// The daemon's socket server: accepts connections on the helper socket, admits
// each message or refuses it with the fixed refusal text, hands admitted
// requests to the RequestHandler, and sends the replies back on the connection
// that asked, echoing that message's frame id.
//
// Admission of one message, in this order: a body that is not valid UTF-8 or
// over 1 MiB; a peer whose user id is below UID_MIN or who does not run the
// configured application; a connection other than the owning one while an owner
// exists; 32 replies already pending. Anything else is admitted: the connection
// becomes the owner, the message gets the next request id (1, 2, ... never
// reset) and waits in the pending table until its reply comes.
//
// Everything here runs on the one thread that runs the io_context (the daemon's
// main loop); replies delivered from other threads hop onto it first.

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "helper/service/request_handler.h"

namespace qv::helper {

struct ServiceServerOptions {
  // The configured application binary the peer must be running.
  std::string application;
  uint32_t uid_min = 1000;
  std::size_t max_pending = 32;
  // Connections open at once; more are closed as soon as they are accepted.
  std::size_t max_connections = 64;
};

class ServiceServer {
 public:
  // Takes ownership of `listen_fd`, a listening Unix stream socket.
  ServiceServer(boost::asio::io_context& io, int listen_fd, ServiceServerOptions options, RequestHandler& handler);
  ~ServiceServer();
  ServiceServer(const ServiceServer&) = delete;
  ServiceServer& operator=(const ServiceServer&) = delete;

  void start();
  // Stops accepting and closes every connection without treating the owner's
  // departure as a disconnect (the daemon is ending).
  void close();

  std::size_t pending() const { return pending_.size(); }

 private:
  class Connection;
  struct PendingReply {
    std::shared_ptr<Connection> connection;
    uint64_t frame_id = 0;
  };
  struct ReplyGate;

  void accept_next();
  void admit(const std::shared_ptr<Connection>& connection, uint64_t frame_id, std::string body);
  void deliver(uint64_t id, std::string text);
  void connection_gone(const std::shared_ptr<Connection>& connection);

  boost::asio::io_context& io_;
  struct Acceptor;
  std::unique_ptr<Acceptor> acceptor_;
  ServiceServerOptions options_;
  RequestHandler& handler_;
  std::shared_ptr<ReplyGate> gate_;
  std::set<std::shared_ptr<Connection>> connections_;
  std::shared_ptr<Connection> owner_;
  std::map<uint64_t, PendingReply> pending_;
  uint64_t next_request_id_ = 0;
  bool closing_ = false;
};

}  // namespace qv::helper
