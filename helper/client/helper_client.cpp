/*
 * Client side of a framed request/reply protocol over a Unix stream socket, with one background
 * reader thread. exchange() lazily opens and checks one shared connection, records each request in
 * pending_ under a rising id with its deadline and connection, then writes the frame under the
 * connection's own write lock. run() polls an eventfd and the socket, fails overdue entries,
 * decodes replies and hands each to the entry with the matching id and connection. On a read
 * error, the connection and every request sent on it fail together, and the next exchange()
 * reconnects. Callbacks always run with mutex_ released.
 */
#include "helper/client/helper_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

#include "helper/protocol/constants.h"
#include "helper/protocol/messages.h"
#include "helper/protocol/send_all.h"

namespace qv::helper {

// Owns the socket, closed in the destructor once the last shared_ptr goes. connection_, each
// Pending sent on it and the reader's local copy all hold it, so a dropped connection stays open
// until they all release it. The decoder keeps a partial frame between recv calls and is used only
// by the reader thread.
struct HelperClient::Connection {
  int fd = -1;
  std::mutex write_mutex;
  FrameDecoder decoder{kMaxMessageBytes};
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {


// Gives the directory whose ownership is checked: "/run/x/sock" gives "/run/x", "/sock" gives "/"
// and a bare "sock" gives ".".
std::string parent_directory(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// TooLarge and Unencodable share one text. The trailing return covers an enum value outside the
// listed cases.
std::string_view failure_text(ClientFailure failure) {
  switch (failure) {
    case ClientFailure::Unavailable: return client_text::kUnavailable;
    case ClientFailure::IdentityFailed: return client_text::kIdentityFailed;
    case ClientFailure::TooLarge:
    case ClientFailure::Unencodable: return client_text::kRequestTooLarge;
    case ClientFailure::NotConfirmed: return client_text::kNotConfirmed;
  }
  return client_text::kUnavailable;
}

// The reader is started last because run() reads options_ and wake_fd_, which must already be set.
// The eventfd is non-blocking, so wake() never stalls a sender.
HelperClient::HelperClient(HelperClientOptions options) : options_(std::move(options)) {
  if (options_.socket_path.empty()) options_.socket_path = std::string(kDefaultSocketPath);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  reader_ = std::thread([this] { run(); });
}

// stopping_ is set under the lock, then wake() makes the poll return so run() sees it. The join
// comes before pending_ is taken, so no reader callback can overlap the ones run here, and those
// run after the lock is released.
HelperClient::~HelperClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  reader_.join();
  std::map<uint64_t, Pending> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(pending_);
    connection_.reset();
  }
  for (auto& [id, p] : left) p.done(ClientFailure::Unavailable);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Adds one to the eventfd counter. Several wakes before the reader drains it collapse into one
// readable event.
void HelperClient::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// Runs with mutex_ held. error stays Unavailable through socket and connect and becomes
// IdentityFailed for every later check. Returning null releases the only reference, so the
// Connection destructor closes the fd.
std::shared_ptr<HelperClient::Connection> HelperClient::open_locked(ClientFailure& error) {
  error = ClientFailure::Unavailable;
  // The zero-initialised address needs one spare byte for the terminating zero. With a 108-byte
  // sun_path, a 108-character path is refused.
  if (options_.socket_path.size() >= sizeof(sockaddr_un::sun_path)) return nullptr;
  auto connection = std::make_shared<Connection>();
  connection->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection->fd < 0) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, options_.socket_path.data(), options_.socket_path.size());
  if (::connect(connection->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return nullptr;

  // The daemon must be the expected user, behind a directory only that user
  // can change (so nobody else can have put a socket there).
  error = ClientFailure::IdentityFailed;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection->fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return nullptr;
  // The kernel records the peer's uid on the connected socket. A uid other than daemon_uid is
  // refused before any frame is written.
  if (peer.uid != options_.daemon_uid) return nullptr;
  struct stat directory {};
  if (::lstat(parent_directory(options_.socket_path).c_str(), &directory) != 0) return nullptr;
  // lstat does not follow a symlink, so a link in place of the directory fails S_ISDIR. The
  // directory must also be owned by daemon_uid and not writable by group or others.
  if (!S_ISDIR(directory.st_mode) || directory.st_uid != options_.daemon_uid ||
      (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return nullptr;
  }

  // Splits milliseconds into seconds and microseconds: 90000 gives 90 s and 0 µs, and 1500 gives 1
  // s and 500000 µs. This bounds how long a blocked send_all can hold write_mutex.
  timeval send_limit{static_cast<time_t>(options_.long_timeout.count() / 1000),
                     static_cast<suseconds_t>((options_.long_timeout.count() % 1000) * 1000)};
  ::setsockopt(connection->fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  return connection;
}

// Turns a ClientFailure into error_reply with its fixed text, so a json callback sees failures as
// ordinary replies.
void HelperClient::send(const nlohmann::json& request, Callback done) {
  exchange(request, [done = std::move(done)](Outcome outcome) {
    if (const auto* failed = std::get_if<ClientFailure>(&outcome)) return done(error_reply(failure_text(*failed)));
    done(std::move(std::get<nlohmann::json>(outcome)));
  });
}

// Refusals decided here call done on the caller's thread with no lock held. A null encoding
// reports Unencodable, and an encoding over kMaxMessageBytes reports TooLarge; a size of exactly
// the limit passes.
void HelperClient::exchange(const nlohmann::json& request, OutcomeCallback done) {
  auto text = encode_request(request);
  if (!text || text->size() > kMaxMessageBytes) {
    done(text ? ClientFailure::TooLarge : ClientFailure::Unencodable);
    return;
  }
  const std::string action = action_of(request);
  // Only status and ping get the short time-out; any other action, unknown ones included, gets the
  // long one.
  const auto timeout = (action == action::kStatus || action == action::kPing) ? options_.short_timeout
                                                                                : options_.long_timeout;
  std::shared_ptr<Connection> connection;
  uint64_t id = 0;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      done(ClientFailure::Unavailable);
      return;
    }
    if (!connection_) {
      ClientFailure error = ClientFailure::Unavailable;
      connection_ = open_locked(error);
      if (!connection_) {
        lock.unlock();
        done(error);
        return;
      }
      wake();  // the reader starts watching the new connection
    }
    connection = connection_;
    // Ids start at 1 and rise per client. The entry is stored before the frame is written, so even
    // an immediate reply finds it. The stored connection keeps a reply on an old connection from
    // completing a request sent on a newer one.
    id = ++next_id_;
    pending_[id] = Pending{std::move(done), std::chrono::steady_clock::now() + timeout, connection};
    wake();  // the reader re-arms its timer
  }
  // Writes have their own lock, so frames never interleave and a slow write
  // never keeps the reader from taking replies off the socket.
  std::lock_guard write_lock(connection->write_mutex);
  // The write happens outside mutex_. On failure, done is not called here. The shutdown makes the
  // reader's recv fail, which drops the connection and answers this request exactly once.
  if (!send_all(connection->fd, encode_frame(id, *text))) {
    ::shutdown(connection->fd, SHUT_RDWR);  // the reader sees the error and answers
  }
}

// The callback runs exactly once, so the reference to the local promise stays valid until get()
// returns. Called from inside a callback, it would wait on the very reader thread that must
// deliver the reply.
nlohmann::json HelperClient::call(const nlohmann::json& request) {
  std::promise<nlohmann::json> answer;
  auto future = answer.get_future();
  send(request, [&answer](nlohmann::json reply) { answer.set_value(std::move(reply)); });
  return future.get();
}

// connection_ is cleared only if it is still this connection, so one opened meanwhile survives.
// Only requests sent on this connection fail, and their callbacks run after the unlock.
void HelperClient::drop_connection(const std::shared_ptr<Connection>& connection) {
  std::vector<OutcomeCallback> failed;
  {
    std::lock_guard lock(mutex_);
    if (connection_ == connection) connection_.reset();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.connection == connection) {
        failed.push_back(std::move(it->second.done));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& done : failed) done(ClientFailure::Unavailable);
}

// Each pass fails overdue entries under the lock and sets the poll time-out to the nearest
// remaining deadline. The time-out is -1, meaning wait indefinitely, when nothing is pending.
void HelperClient::run() {
  std::vector<uint8_t> buffer(64 * 1024);
  while (true) {
    std::shared_ptr<Connection> connection;
    int timeout_ms = -1;
    std::vector<OutcomeCallback> expired;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      connection = connection_;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.deadline <= now) {
          expired.push_back(std::move(it->second.done));
          it = pending_.erase(it);
          continue;
        }
        // Rounds up, so the poll never returns before a deadline: 1.2 ms left gives 2 ms rather
        // than 1.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(it->second.deadline - now).count();
        if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
        ++it;
      }
    }
    for (auto& done : expired) done(ClientFailure::NotConfirmed);
    // Time has passed and callbacks may have sent new requests, so deadlines are recomputed before
    // polling.
    if (!expired.empty()) continue;

    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {connection ? connection->fd : -1, POLLIN, 0}};
    // With no connection, nfds of 1 leaves the unused second entry out.
    int ready = ::poll(fds, connection ? 2 : 1, timeout_ms);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      // Draining the counter lets the next poll block again.
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    if (!connection || fds[1].revents == 0) continue;

    // MSG_DONTWAIT keeps the reader from blocking here, where it must stay free for wakes and
    // deadlines. A return of 0 is the peer closing and leads to a drop.
    ssize_t n = ::recv(connection->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      drop_connection(connection);
      continue;
    }
    std::span<const uint8_t> input(buffer.data(), static_cast<std::size_t>(n));
    bool broken = false;
    // One recv can carry several frames or part of one. Each feed consumes `used` bytes, and
    // NeedMore keeps the partial frame in the decoder for the next recv.
    while (!input.empty() && !broken) {
      std::size_t used = 0;
      auto event = connection->decoder.feed(input, used);
      input = input.subspan(used);
      if (event == FrameDecoder::Event::NeedMore) break;
      OutcomeCallback done;
      {
        std::lock_guard lock(mutex_);
        // A reply whose entry already timed out, or belongs to another connection, finds nothing
        // and is discarded. Even a Fatal event answers the id the decoder reached before the whole
        // connection is dropped below.
        auto it = pending_.find(connection->decoder.id());
        if (it != pending_.end() && it->second.connection == connection) {
          done = std::move(it->second.done);
          pending_.erase(it);
        }
      }
      if (event == FrameDecoder::Event::Fatal) broken = true;
      if (!done) continue;  // answered already (time-out) or never asked: dropped
      // A complete frame whose body does not decode answers Unavailable but keeps the connection.
      // Any other event, such as an oversized reply, also answers Unavailable.
      if (event == FrameDecoder::Event::Frame) {
        auto reply = decode_reply(connection->decoder.body());
        if (reply) {
          done(std::move(*reply));
        } else {
          done(ClientFailure::Unavailable);
        }
      } else {
        done(ClientFailure::Unavailable);  // oversized or broken reply
      }
    }
    if (broken) drop_connection(connection);
  }
}

}  // namespace qv::helper
