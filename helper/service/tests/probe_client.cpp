// A client of the helper socket driven line by line on stdin, run by the service
// tests as another user through setpriv. It speaks raw frames on named
// connections (to send exactly the bytes a case needs) and can also go through
// the application's helper client library. Every command prints one line:
//   open C                 -> "ok" | "error"
//   send C ID TEXT         -> "ok"        frame ID with TEXT (rest of line) as body
//   sendsize C ID N        -> "ok"        an "echo" request padded to exactly N bytes
//   sendhex C ID HEX       -> "ok"        body given in hexadecimal
//   sendheader C ID LEN    -> "ok"        only a header declaring LEN bytes
//   recv C                 -> "frame ID BODY" | "closed" | "timeout"
//   close C                -> "ok"
//   call JSON              -> "reply JSON" through the helper client library
//   handover EXE           -> "ok"        runs EXE (another build of this client)
//                                         in this process, keeping the open
//                                         connections, which answers "ok"
//   hold N                 -> "held K"    opens N more connections and keeps them
//   idle N                 -> "idle K"    as hold, but each connection first says
//                                         one "ping" and waits for its answer (an
//                                         application between two requests); K
//                                         connections were answered
//   churn start|stop       -> "ok" | "churned K"  connects and closes again and
//                                         again on another thread until stopped
// Usage: probe_client SOCKET [SHORT_TIMEOUT_MS]
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "helper/client/helper_client.h"
#include "helper/protocol/frame.h"
#include "helper/protocol/send_all.h"

namespace {

using qv::helper::FrameDecoder;

struct Raw {
  int fd = -1;
  FrameDecoder decoder{16u * 1024u * 1024u};
  std::string pending;  // bytes read but not yet decoded
};

std::string receive(Raw& raw) {
  std::vector<uint8_t> buffer(65536);
  for (int waited = 0; waited < 600; ++waited) {  // at most 60 s
    pollfd p{raw.fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(raw.fd, buffer.data(), buffer.size(), MSG_PEEK);
    if (n <= 0) return "closed";
    // Take bytes one frame at a time so a second frame stays in the socket.
    std::size_t used = 0;
    auto event = raw.decoder.feed({buffer.data(), static_cast<std::size_t>(n)}, used);
    [[maybe_unused]] ssize_t taken = ::recv(raw.fd, buffer.data(), used, 0);
    if (event == FrameDecoder::Event::Frame) {
      return "frame " + std::to_string(raw.decoder.id()) + " " + raw.decoder.body();
    }
    if (event != FrameDecoder::Event::NeedMore) return "bad-frame";
  }
  return "timeout";
}

int connect_to(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Connections handed over by the program this process ran before: "name=fd,...".
constexpr const char* kHandedOver = "QV_PROBE_CONNECTIONS";

std::string hex_to_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string socket_path = argv[1];
  qv::helper::HelperClientOptions options;
  options.socket_path = socket_path;
  if (argc > 2) options.short_timeout = std::chrono::milliseconds(std::stoi(argv[2]));
  std::unique_ptr<qv::helper::HelperClient> client;
  std::map<std::string, Raw> raws;
  std::vector<int> held;
  std::atomic<bool> churning{false};
  std::atomic<long> churned{0};
  std::thread churner;

  if (const char* handed = std::getenv(kHandedOver)) {
    std::istringstream list(handed);
    std::string item;
    while (std::getline(list, item, ',')) {
      const auto equals = item.find('=');
      if (equals == std::string::npos) continue;
      Raw& raw = raws[item.substr(0, equals)];
      raw.fd = std::stoi(item.substr(equals + 1));
      ::fcntl(raw.fd, F_SETFD, FD_CLOEXEC);
    }
    ::unsetenv(kHandedOver);
    std::cout << "ok" << std::endl;
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, name;
    words >> command;
    std::string answer = "ok";
    if (command == "call") {
      std::string text;
      std::getline(words, text);
      if (!client) client = std::make_unique<qv::helper::HelperClient>(options);
      answer = "reply " + client->call(nlohmann::json::parse(text)).dump();
    } else if (command == "handover") {
      std::string exe;
      words >> exe;
      std::string list;
      for (auto& [connection, raw] : raws) {
        ::fcntl(raw.fd, F_SETFD, 0);
        list += (list.empty() ? "" : ",") + connection + "=" + std::to_string(raw.fd);
      }
      ::setenv(kHandedOver, list.c_str(), 1);
      std::cout.flush();
      char* args[] = {exe.data(), const_cast<char*>(socket_path.c_str()), nullptr};
      ::execv(exe.c_str(), args);
      answer = "error";
    } else if (command == "hold") {
      int count = 0;
      words >> count;
      int opened = 0;
      for (int i = 0; i < count; ++i) {
        const int fd = connect_to(socket_path);
        if (fd < 0) continue;
        held.push_back(fd);
        ++opened;
      }
      answer = "held " + std::to_string(opened);
    } else if (command == "idle") {
      int count = 0;
      words >> count;
      int answered = 0;
      for (int i = 0; i < count; ++i) {
        Raw raw;
        raw.fd = connect_to(socket_path);
        if (raw.fd < 0) continue;
        held.push_back(raw.fd);
        if (qv::helper::send_all(raw.fd, qv::helper::encode_frame(static_cast<uint64_t>(i) + 1, R"({"action":"ping"})")) &&
            receive(raw).rfind("frame ", 0) == 0) {
          ++answered;
        }
      }
      answer = "idle " + std::to_string(answered);
    } else if (command == "churn") {
      std::string what;
      words >> what;
      if (what == "start" && !churning.exchange(true)) {
        churner = std::thread([&] {
          while (churning) {
            const int fd = connect_to(socket_path);
            if (fd >= 0) ::close(fd);
            ++churned;
          }
        });
      } else if (what == "stop" && churning.exchange(false)) {
        churner.join();
        answer = "churned " + std::to_string(churned.load());
      }
    } else {
      words >> name;
      Raw& raw = raws[name];
      if (command == "open") {
        raw.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (::connect(raw.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) answer = "error";
      } else if (command == "send" || command == "sendsize" || command == "sendhex" || command == "sendheader") {
        uint64_t id = 0;
        words >> id;
        std::string rest;
        std::getline(words, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        std::string frame;
        if (command == "send") {
          frame = qv::helper::encode_frame(id, rest);
        } else if (command == "sendhex") {
          frame = qv::helper::encode_frame(id, hex_to_bytes(rest));
        } else if (command == "sendsize") {
          const std::size_t size = std::stoul(rest);
          std::string body = R"({"action":"echo","pad":")";
          body += std::string(size - body.size() - 2, 'p') + "\"}";
          frame = qv::helper::encode_frame(id, body);
        } else {
          uint8_t header[qv::helper::kFrameHeaderBytes];
          qv::helper::encode_frame_header({static_cast<uint32_t>(std::stoul(rest)), id}, header);
          frame.assign(reinterpret_cast<char*>(header), sizeof header);
        }
        if (!qv::helper::send_all(raw.fd, frame)) answer = "error";
      } else if (command == "recv") {
        answer = receive(raw);
      } else if (command == "close") {
        ::close(raw.fd);
        raws.erase(name);
      } else {
        answer = "unknown";
      }
    }
    std::cout << answer << std::endl;
  }
  if (churning.exchange(false)) churner.join();
  return 0;
}
