// The daemon stand-in itself, driven by a raw client on its socket: what it
// makes of the byte stream, whose credentials it shows, and where a late
// answer goes. The tests on both sides of the helper socket lean on these.
#include "helper/protocol/testing/frame_stand_in.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <span>

#include "helper/protocol/constants.h"
#include "helper/protocol/frame.h"

namespace qv::helper::testing {
namespace {

using Peer = std::shared_ptr<StandInPeer>;

// A client socket that reads whole frames back (bounded by a receive limit).
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The 30-second receive limit makes a read on a silent connection fail instead of blocking the
    // test forever.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { ::close(fd_); }

  void write(const std::string& bytes) {
    // An ASSERT inside a void member returns only from this call; the test goes on.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The next reply as (id, body), or nullopt at the end of the stream.
  std::optional<std::pair<uint64_t, std::string>> read_frame() {
    while (true) {
      // Bytes left over from an earlier recv are decoded first, so two frames that arrive in one
      // read are returned by two calls.
      while (!pending_.empty()) {
        std::size_t used = 0;
        const auto event = decoder_.feed(std::span<const uint8_t>(pending_.data(), pending_.size()), used);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
        if (event == FrameDecoder::Event::Frame) return std::make_pair(decoder_.id(), decoder_.body());
        if (event == FrameDecoder::Event::Fatal) return std::nullopt;
      }
      uint8_t buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero (end of stream) and an error, the receive time-out included, both read as no frame.
      if (n <= 0) return std::nullopt;
      pending_.assign(buffer, buffer + n);
    }
  }
  // For a Unix stream socket, SO_PEERCRED gives the credentials of the process that called
  // listen() on the other side, which the test of listening as another user checks.
  ucred peer() const {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length);
    return credentials;
  }

 private:
  int fd_ = -1;
  FrameDecoder decoder_;
  std::vector<uint8_t> pending_;
};

// Answers every request at once with its own id and body, and keeps the connection open.
bool echo(const Peer& peer, const StandInFrame& frame) { return peer->send(frame.id, frame.body); }

// Writes a header alone, declaring length bytes under id, so the decoder meets a length it must
// judge before any body arrives.
std::string header_only(uint32_t length, uint64_t id) {
  std::string out(kFrameHeaderBytes, '\0');
  encode_frame_header({length, id}, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

TEST(FrameStandIn, ByteStreamTable) {
  const std::string oversized = encode_frame(1, std::string(kMaxMessageBytes + 1, 'x'));
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<uint64_t> answered;  // then the stream stays open
    std::vector<std::string> actions;
    bool hung_up;
  } cases[] = {
      {"two requests in one write", encode_frame(1, R"({"action":"stop"})") + encode_frame(2, R"({"action":"ping"})"),
       {1, 2}, {"stop", "ping"}, false},
      {"a request after an oversized one", oversized + encode_frame(2, R"({"action":"ping"})"), {2}, {"ping"}, false},
      {"a body that is not JSON", encode_frame(3, "{not json"), {3}, {""}, false},
      {"a length the codec refuses", header_only(static_cast<uint32_t>(kMaxSkippableBytes + 1), 4), {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameStandIn daemon(echo);
    RawClient client(daemon.socket_path());
    client.write(c.bytes);
    for (uint64_t id : c.answered) {
      auto reply = client.read_frame();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->first, id);
    }
    if (c.hung_up) {
      EXPECT_FALSE(client.read_frame().has_value());
    } else {
      // Still open: one more request is answered.
      client.write(encode_frame(9, R"({"action":"status"})"));
      auto reply = client.read_frame();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->first, 9u);
    }
    auto actions = daemon.actions();
    // The extra status request from the open branch is dropped before the comparison; the body
    // that is not JSON lists as an empty action.
    if (!c.hung_up) actions.pop_back();
    EXPECT_EQ(actions, c.actions);
  }
}

TEST(FrameStandIn, ByteByByteRequestIsOneRequest) {
  FrameStandIn daemon(echo);
  RawClient client(daemon.socket_path());
  for (char byte : encode_frame(5, R"({"action":"start"})")) client.write(std::string(1, byte));
  auto reply = client.read_frame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, std::make_pair(uint64_t{5}, std::string(R"({"action":"start"})")));
  EXPECT_EQ(daemon.received().size(), 1u);
}

TEST(FrameStandIn, ListeningAsAnotherUserShowsThatUserAndStillServes) {
  FrameStandIn daemon(echo, 65534);
  RawClient client(daemon.socket_path());
  // The client sees uid 65534, although this process accepted the connection and answers it.
  EXPECT_EQ(client.peer().uid, 65534u);
  client.write(encode_frame(1, R"({"action":"ping"})"));
  auto reply = client.read_frame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->first, 1u);
}

TEST(FrameStandIn, HeldRequestIsAnsweredLaterOnItsOwnConnection) {
  // Returning true keeps the connection and sends nothing, so start and status stay unanswered;
  // returning false on stop hangs up that connection.
  FrameStandIn daemon([](const Peer&, const StandInFrame& frame) {
    return frame.request.value("action", "") != "stop";  // hold everything; hang up on "stop"
  });
  RawClient first(daemon.socket_path());
  RawClient second(daemon.socket_path());
  first.write(encode_frame(7, R"({"action":"start"})"));
  // Waiting makes sure request 7 is recorded before answer(7) looks it up.
  ASSERT_TRUE(daemon.wait_for("start"));
  second.write(encode_frame(8, R"({"action":"status"})"));
  ASSERT_TRUE(daemon.wait_for("status"));
  // answer finds the connection of request 7 through its record, so the reply reaches first and
  // not second.
  EXPECT_TRUE(daemon.answer(7, R"({"ok":true})"));
  EXPECT_EQ(first.read_frame(), std::make_pair(uint64_t{7}, std::string(R"({"ok":true})")));
  EXPECT_FALSE(daemon.answer(99, "{}"));  // no such request
  second.write(encode_frame(9, R"({"action":"stop"})"));
  // The handler's false on stop hangs up second, so its read finds end of stream.
  EXPECT_FALSE(second.read_frame().has_value());
  // Two clients connected, each counted once.
  EXPECT_EQ(daemon.accepted(), 2);
}

}  // namespace
}  // namespace qv::helper::testing
