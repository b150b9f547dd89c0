#include "app/backend/connection/tests/daemon_stand_in.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "helper/protocol/constants.h"
#include "helper/protocol/frame.h"

namespace qv::app::connection::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

DaemonStandIn::DaemonStandIn() {
  char pattern[] = "/tmp/qv-conn-daemon-XXXXXX";
  dir_ = ::mkdtemp(pattern);
  ::chmod(dir_.c_str(), 0755);
  path_ = dir_ + "/helper.sock";
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error("stand-in daemon cannot listen");
  }
  thread_ = std::thread([this] { serve(); });
}

DaemonStandIn::~DaemonStandIn() {
  stop_ = true;
  thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  std::filesystem::remove_all(dir_);
}

void DaemonStandIn::serve() {
  std::vector<std::thread> connections;
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) connections.emplace_back([this, fd] { serve_connection(fd); });
  }
  for (auto& c : connections) c.join();
}

void DaemonStandIn::serve_connection(int fd) {
  auto write_mutex = std::make_shared<std::mutex>();
  helper::FrameDecoder decoder;
  std::vector<uint8_t> buffer(65536);
  while (!stop_) {
    pollfd c{fd, POLLIN, 0};
    if (::poll(&c, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    std::span<const uint8_t> input(buffer.data(), static_cast<std::size_t>(n));
    while (!input.empty()) {
      std::size_t used = 0;
      auto event = decoder.feed(input, used);
      input = input.subspan(used);
      if (event != helper::FrameDecoder::Event::Frame) break;
      const uint64_t id = decoder.id();
      json request = json::parse(decoder.body(), nullptr, false);
      std::lock_guard lock(mutex_);
      received_.push_back(request);
      workers_.emplace_back([this, fd, id, request, write_mutex] {
        std::chrono::milliseconds delay{0};
        json reply = answer(request, delay);
        for (auto waited = 0ms; waited < delay && !stop_; waited += 20ms) std::this_thread::sleep_for(20ms);
        std::string frame = helper::encode_frame(id, reply.dump());
        std::lock_guard w(*write_mutex);
        std::string_view rest = frame;
        while (!rest.empty()) {
          ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (sent <= 0) return;
          rest.remove_prefix(static_cast<std::size_t>(sent));
        }
      });
    }
  }
  // Let the answers still being written finish before the descriptor goes.
  std::this_thread::sleep_for(50ms);
  std::lock_guard w(*write_mutex);
  ::close(fd);
}

json DaemonStandIn::answer(const json& request, std::chrono::milliseconds& delay) {
  std::lock_guard lock(mutex_);
  const std::string action = request.value("action", "");
  if (auto it = scripts_.find(action); it != scripts_.end() && !it->second.empty()) {
    Scripted s = it->second.front();
    it->second.pop_front();
    delay = s.delay;
    if (action == "start" && s.reply.value("connected", false)) connected_ = true;
    return s.reply;
  }
  if (action == "ping") {
    return {{"ok", true}, {"helperProtocol", helper::kHelperProtocol}, {"helperBuild", helper::kHelperBuild}};
  }
  if (action == "status") {
    return {{"ok", true}, {"status", connected_ ? "connected" : (connecting_ ? "connecting" : "idle")},
            {"connected", connected_}, {"connecting", connecting_}, {"countryPreference", country_},
            {"routeMode", route_mode_}};
  }
  if (action == "start" || action == "configure") {
    connected_ = true;
    const json& c = request["configuration"];
    country_ = c.value("countryPreference", "");
    route_mode_ = c.value("routeMode", "rule");
    return {{"ok", true}, {"status", "connected"}, {"connected", true}};
  }
  if (action == "stop") {
    connected_ = false;
    return {{"ok", true}, {"status", "stopped"}, {"connected", false}};
  }
  if (action == "update_connection") {
    country_ = request["configuration"].value("countryPreference", "");
    return {{"ok", true}, {"connected", true}, {"exitCountryCode", country_}, {"activeCandidateId", "cand-1"},
            {"updateConnection", {{"ok", true}, {"code", ""}}}};
  }
  if (action == "set_route_mode") {
    route_mode_ = request.value("mode", "rule");
    return {{"ok", true}, {"routeMode", route_mode_}};
  }
  return {{"ok", true}, {"status", action}};
}

void DaemonStandIn::script(const std::string& action, json reply, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  scripts_[action].push_back({std::move(reply), delay});
}

void DaemonStandIn::set_connected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
}

void DaemonStandIn::set_connecting(bool connecting) {
  std::lock_guard lock(mutex_);
  connecting_ = connecting;
}

std::vector<json> DaemonStandIn::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<json> DaemonStandIn::received(const std::string& action) {
  std::vector<json> out;
  for (auto& r : received()) {
    if (r.value("action", "") == action) out.push_back(r);
  }
  return out;
}

std::vector<std::string> DaemonStandIn::actions() {
  std::vector<std::string> out;
  for (auto& r : received()) out.push_back(r.value("action", ""));
  return out;
}

void DaemonStandIn::forget() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

bool DaemonStandIn::wait_for(const std::string& action, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!received(action).empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace qv::app::connection::testing
