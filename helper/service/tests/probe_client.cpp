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
// Usage: probe_client SOCKET [SHORT_TIMEOUT_MS]
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "helper/client/helper_client.h"
#include "helper/protocol/frame.h"

namespace {

using qv::helper::FrameDecoder;

struct Raw {
  int fd = -1;
  FrameDecoder decoder{16u * 1024u * 1024u};
  std::string pending;  // bytes read but not yet decoded
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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
        if (!write_all(raw.fd, frame)) answer = "error";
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
  return 0;
}
