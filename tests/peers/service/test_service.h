#pragma once
// Starts the Python test service (service.py) for one test: HTTPS on loopback
// with a CA made at start, a control port for scripting answers, switching
// route behaviour and reading back every request it received. The process
// and its state directory are removed when the object goes away.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The value of the first header called `name` (case-insensitive), or "".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class TestService {
 public:
  TestService();
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  std::string origin() const;   // "https://127.0.0.1:<port>"
  int port() const { return port_; }
  std::string ca_pem() const;   // the test CA, to trust it in the client under test

  // Queues a scripted answer (see service.py for its members).
  void script(const nlohmann::json& answer);
  void set_state(const nlohmann::json& patch);
  nlohmann::json state() const;
  // The last code the service "mailed" to `email`, or "" when none was.
  std::string mailed_code(const std::string& email) const;
  void reset();
  std::vector<RecordedRequest> requests() const;
  // Requests whose path (without query) equals `path`.
  std::vector<RecordedRequest> requests_to(const std::string& path) const;

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json* body) const;

  std::string dir_;
  int pid_ = -1;
  int port_ = 0;
  int control_port_ = 0;
};

}  // namespace qv::testing
