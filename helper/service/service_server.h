#pragma once
// The daemon's socket server: accepts connections on the helper socket, admits
// each message or refuses it with the fixed refusal text, hands admitted
// requests to the RequestHandler, and sends the replies back on the connection
// that asked, echoing that message's frame id.
//
// Admission of one message, in this order: a body that is not valid UTF-8 or
// over 1 MiB; a peer whose user id is outside UID_MIN..UID_MAX or whose
// process does not run the configured application (checked again at every
// message); a connection other than the owning one while an owner exists; 32
// replies already pending. Anything else is admitted: the connection becomes
// the owner, the message gets the next request id (1, 2, ... never reset) and
// waits in the pending table until its reply comes. A reply longer than the
// protocol's limit is sent as the refusal text instead.
//
// Nobody can crowd the application out. Connections are counted at accept in
// two classes: peers that pass the user and executable checks (at most
// `max_connections`, and at most `max_connections_per_uid` of one user), and
// the rest (at most `max_refused_connections` together), whose messages are
// refused without their bodies ever being buffered. A connection over its
// class's bound is closed at once, with one exception: when the checked
// connections are full, the user of the active session (the owner's user id,
// or a user id with no connection yet) still gets a slot, and the connection
// of another user that has been idle longest (no reply pending, never the
// owner) gives way to it. So other local users, however many connections
// they keep, can neither crowd out the tunnel's user nor keep a newly
// arrived user out. A connection that has not completed a
// message within `idle_limit` of its accept, or of the first byte of a
// message, is closed; a refused peer is also closed once it has been silent
// that long, while a checked peer may stay idle between messages (the
// application keeps its connection). A checked peer that leaves more than
// 4 MiB of replies unread is not read until it catches up; meanwhile that
// limit does not run, and it starts afresh when reading resumes. A refused
// peer that stops reading its refusals is closed instead: once 64 KiB of them
// wait behind what its socket holds.
//
// Everything here runs on the one thread that runs the io_context (the daemon's
// main loop); replies delivered from other threads hop onto it first.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "helper/service/peer_identity.h"
#include "helper/service/request_handler.h"

namespace qv::helper {

struct ServiceServerOptions {
  // The configured application binary the peer must be running.
  std::string application;
  uint32_t uid_min = 1000;
  uint32_t uid_max = 60000;
  std::size_t max_pending = 32;
  // Peers that pass the checks: open at once, and of one user id.
  std::size_t max_connections = 64;
  std::size_t max_connections_per_uid = 16;
  // Peers that fail them, all together.
  std::size_t max_refused_connections = 16;
  std::chrono::milliseconds idle_limit{5000};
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
  bool passes_checks(const PeerIdentity& peer) const;
  // Whether the peer may have a connection, closing the one that gives way to
  // the active session's user when the checked connections are full.
  bool make_room(const PeerIdentity& peer, bool checked);
  std::size_t connections_of(uint32_t euid) const;
  bool is_active_session(uint32_t euid) const;
  // The longest-idle checked connection of another user without a pending
  // reply, other than the owner; null when there is none.
  std::shared_ptr<Connection> longest_idle_other_than(uint32_t euid) const;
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
  std::map<uint32_t, std::size_t> checked_per_uid_;
  std::size_t checked_count_ = 0;
  std::size_t refused_count_ = 0;
  std::shared_ptr<Connection> owner_;
  std::map<uint64_t, PendingReply> pending_;
  uint64_t next_request_id_ = 0;
  bool closing_ = false;
};

}  // namespace qv::helper
