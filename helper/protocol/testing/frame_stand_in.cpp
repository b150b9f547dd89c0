/*
 * Runs a fake daemon for tests. The constructor makes a scratch directory and socket, can have a
 * forked child call listen() under another uid, and starts accept_loop on its own thread.
 * accept_loop wraps each connection in a shared StandInPeer and starts serve on a new thread.
 * serve feeds the received bytes to a FrameDecoder and passes each whole frame to deliver. deliver
 * records the frame under mutex_, wakes wait_for and runs the handler; answer later finds a
 * recorded frame's peer through its weak pointer. stop wakes the accept loop through the eventfd,
 * hangs up every live peer and joins all threads, and must run before the members go away.
 */
#include "helper/protocol/testing/frame_stand_in.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <stdexcept>

#include "helper/protocol/constants.h"
#include "helper/protocol/frame.h"
#include "helper/protocol/messages.h"
#include "helper/protocol/send_all.h"

namespace qv::helper::testing {

// The descriptor closes only when the last shared_ptr to the peer is released, which may be after
// serve has returned.
StandInPeer::~StandInPeer() { ::close(fd_); }

bool StandInPeer::send(uint64_t id, std::string_view body) {
  const std::string frame = encode_frame(id, body);
  // The lock spans the whole send_all loop, so a frame that needs several send() calls is not
  // interleaved with another thread's frame.
  std::lock_guard lock(write_mutex_);
  return send_all(fd_, frame);
}

// shutdown rather than close keeps the descriptor valid for other holders of the peer, while the
// blocked recv in serve returns 0 and the client reads end of stream.
void StandInPeer::hang_up() { ::shutdown(fd_, SHUT_RDWR); }

FrameStandIn::FrameStandIn(Handler handler, uid_t listen_as) : handler_(std::move(handler)) {
  // mkdtemp fills in the trailing XXXXXX in place, so pattern then holds the created directory's
  // path.
  char pattern[] = "/tmp/qv-stand-in-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("daemon stand-in: no scratch directory");
  // The directory is opened to 0755 right after, so a client or listener running as another user
  // can reach the socket inside it.
  directory_ = pattern;
  ::chmod(pattern, 0755);
  socket_path_ = directory_ + "/helper.sock";

  // Undoes what was created so far and throws; it runs only before accept_thread_ exists, so there
  // is no thread to join. Descriptors still at -1 are skipped.
  auto fail = [this](const char* what) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    throw std::runtime_error(std::string("daemon stand-in: ") + what);
  };
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The eventfd is the only way stop() can interrupt the poll in accept_loop, which otherwise
  // waits without a time limit.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ < 0 || wake_fd_ < 0) fail("no descriptors");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and at most sizeof sun_path - 1 bytes are copied, so the path stays
  // NUL-terminated.
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof address.sun_path - 1);
  // Once bound, the socket file is set to 0666 so that a client of any user may connect.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind failed");
  ::chmod(socket_path_.c_str(), 0666);
  // With listen_as set, this process never calls listen() itself: the child listens on the
  // descriptor it shares through fork, and this process still accepts on it.
  if (listen_as != 0) {
    listen_as_user(listen_as);
    if (listener_ < 0) fail("no listener as the other user");
  } else if (::listen(listen_fd_, 16) != 0) {
    fail("listen failed");
  }
  // The accept thread starts last, after every descriptor is ready.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FrameStandIn::~FrameStandIn() {
  // stop() runs first so that no thread still uses the descriptors closed below.
  stop();
  ::close(listen_fd_);
  ::close(wake_fd_);
  // Closing listener_hold_ ends the child's blocking read, so the child exits and waitpid reaps
  // it.
  if (listener_ > 0) {
    ::close(listener_hold_);
    ::waitpid(listener_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

// The peer credentials a client reads are those of whoever called listen():
// a child that dropped to `uid` first makes the stand-in that user. It waits
// until the stand-in (or its whole process) goes away.
void FrameStandIn::listen_as_user(uid_t uid) {
  int hold[2];
  // The pair carries one ready byte from child to parent; the parent closing its end later
  // releases the child.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hold) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[0]);
    // The group is set before the user, because after dropping the uid the process would no longer
    // be permitted to change groups. Exit codes 2 to 4 only tell the failing step apart; the
    // parent treats each of them as no listener.
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    if (::listen(listen_fd_, 16) != 0) ::_exit(3);
    char byte = 'r';
    // The byte tells the parent that listen() succeeded, so the constructor returns only once
    // clients can connect.
    if (::write(hold[1], &byte, 1) != 1) ::_exit(4);
    // Blocks until the read ends with end of stream or an error other than EINTR, which happens
    // when the parent's end closes.
    while (::read(hold[1], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(hold[1]);
  if (child < 0) {
    ::close(hold[0]);
    return;
  }
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(hold[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  // No byte means the child failed a step and exited; it is reaped here and listener_ stays -1,
  // which the constructor turns into an exception.
  if (n != 1) {
    ::close(hold[0]);
    ::waitpid(child, nullptr, 0);
    return;
  }
  listener_ = child;
  listener_hold_ = hold[0];
}

void FrameStandIn::stop() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ makes stop() run once: the destructor's call after a test's own call returns at
    // once.
    if (stopping_) return;
    stopping_ = true;
  }
  const uint64_t one = 1;
  // Makes wake_fd_ readable, which ends the poll in accept_loop.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  // The accept thread is joined before the threads are collected, so no connection thread can be
  // added after the swap below.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : peers_) {
      if (auto peer = weak.lock()) peer->hang_up();
    }
    // The threads are joined outside the lock, because deliver on those threads takes mutex_ and
    // would otherwise wait forever.
    threads.swap(connection_threads_);
  }
  for (auto& thread : threads) thread.join();
}

void FrameStandIn::accept_loop() {
  while (true) {
    pollfd ready[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A wake-up, or an error on the listening socket, ends the loop; without POLLIN nothing is
    // accepted.
    if (ready[1].revents != 0 || (ready[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if ((ready[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is simply tried again at the next poll.
    if (fd < 0) continue;
    auto peer = std::make_shared<StandInPeer>(fd);
    // The count includes a connection that is dropped just below because stopping has begun.
    ++accepted_;
    std::lock_guard lock(mutex_);
    // Checked under the lock that stop() takes, so a connection accepted as stopping begins gets
    // no thread; the local peer then closes its descriptor when it goes out of scope.
    if (stopping_) return;
    peers_.push_back(peer);
    connection_threads_.emplace_back([this, peer] { serve(peer); });
  }
}

void FrameStandIn::serve(std::shared_ptr<StandInPeer> peer) {
  // One decoder per connection keeps a partial frame across recv calls, so a request sent byte by
  // byte is delivered once.
  FrameDecoder decoder(kMaxMessageBytes);
  std::vector<uint8_t> buffer(64 * 1024);
  while (true) {
    const ssize_t n = ::recv(peer->fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::span<const uint8_t> input(buffer.data(), static_cast<std::size_t>(n));
    // One recv may hold several frames or part of one; feed reports how many bytes it used, and
    // the loop runs until this chunk is used up.
    while (!input.empty()) {
      std::size_t used = 0;
      const auto event = decoder.feed(input, used);
      input = input.subspan(used);
      const bool hang_up = event == FrameDecoder::Event::Fatal ||
                           (event == FrameDecoder::Event::Frame && !deliver(peer, decoder.id(), decoder.body()));
      if (hang_up) {
        peer->hang_up();
        return;
      }
    }
  }
}

bool FrameStandIn::deliver(const std::shared_ptr<StandInPeer>& peer, uint64_t id, const std::string& body) {
  // A body that is not JSON parses to a discarded value instead of throwing, and the frame is
  // still recorded and handed on.
  StandInFrame frame{id, body, nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false)};
  {
    std::lock_guard lock(mutex_);
    // The frame is recorded before the handler runs, so a held request is already visible to
    // received(), wait_for and answer.
    records_.push_back({frame, peer});
  }
  changed_.notify_all();
  // Without a handler, each frame is only recorded and the connection stays open.
  return handler_ ? handler_(peer, frame) : true;
}

std::vector<StandInFrame> FrameStandIn::received() {
  std::lock_guard lock(mutex_);
  std::vector<StandInFrame> frames;
  frames.reserve(records_.size());
  for (const auto& record : records_) frames.push_back(record.frame);
  return frames;
}

std::vector<std::string> FrameStandIn::actions() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& record : records_) out.push_back(action_of(record.frame.request));
  return out;
}

void FrameStandIn::forget() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

bool FrameStandIn::wait_for(const std::string& action, std::size_t count, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // The predicate counts all records again on every wake-up; forget() brings the count back to
  // zero, and false means the bound passed first.
  return changed_.wait_for(lock, bound, [&] {
    std::size_t seen = 0;
    for (const auto& record : records_) seen += action_of(record.frame.request) == action;
    return seen >= count;
  });
}

bool FrameStandIn::answer(uint64_t id, std::string_view body) {
  std::shared_ptr<StandInPeer> peer;
  {
    std::lock_guard lock(mutex_);
    // Searched from the newest record, so when ids repeat, the latest request's connection gets
    // the answer.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->frame.id == id) {
        // lock() yields null once the peer has been released, and answer then returns false.
        peer = it->peer.lock();
        break;
      }
    }
  }
  return peer && peer->send(id, body);
}

}  // namespace qv::helper::testing
