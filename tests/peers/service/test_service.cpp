/*
 * Runs a Python test service as a child process for each TestService object. The constructor makes
 * a temporary directory, spawns the script with `--dir`, polls until the script writes ready.json,
 * and reads both ports from it. Later calls go over plain HTTP to the control port through a fresh
 * curl handle each time and parse the JSON reply. The destructor sends SIGTERM, reaps the child
 * and deletes the directory.
 */
#include "peers/service/test_service.h"

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace qv::testing {
namespace {

// curl write callback. Returning the full chunk size tells curl every byte was consumed.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string python() {
  // Debian's interpreter carries python3-cryptography.
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  // Linear scan where the first match wins. An empty result can also mean a header that is present
  // with an empty value, and has_header tells those two cases apart.
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

TestService::TestService() {
  // mkdtemp rewrites the trailing XXXXXX in place.
  char tmpl[] = "/tmp/qv-test-service-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const std::string py = python();
  const std::string script = QV_TEST_SERVICE_SCRIPT;
  std::vector<char*> argv = {const_cast<char*>(py.c_str()), const_cast<char*>(script.c_str()),
                             const_cast<char*>("--dir"), const_cast<char*>(dir_.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, py.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start the test service");
  }
  pid_ = pid;
  const auto ready = std::filesystem::path(dir_) / "ready.json";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(ready)) {
    int status;
    // A child that has already exited is reaped here. pid_ is cleared so the destructor does not
    // signal a reused pid.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the test service ended before it was ready");
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the test service did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(ready);
  const auto doc = nlohmann::json::parse(in);
  port_ = doc.at("port").get<int>();
  control_port_ = doc.at("control_port").get<int>();
}

TestService::~TestService() {
  if (pid_ > 0) {
    // Blocks until the service exits, so its files are closed before the directory is removed.
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(dir_, ec);
}

std::string TestService::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string TestService::ca_pem() const {
  std::ifstream in(std::filesystem::path(dir_) / "ca.pem");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

nlohmann::json TestService::control(const std::string& method, const std::string& path,
                                    const nlohmann::json* body) const {
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  std::string response;
  std::string payload = body ? body->dump() : std::string();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty proxy overrides any proxy environment variables, so loopback calls go direct.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Stops curl from using signals for its timeouts, which matters when several threads are
  // running.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Only POST sends a body; every other method is issued as a plain GET.
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Only transport failures throw. An HTTP error status still has its body parsed as JSON, and a
  // parse error propagates.
  if (rc != CURLE_OK) throw std::runtime_error(std::string("test service control failed: ") + curl_easy_strerror(rc));
  return nlohmann::json::parse(response);
}

void TestService::script(const nlohmann::json& answer) { control("POST", "/script", &answer); }
void TestService::set_state(const nlohmann::json& patch) { control("POST", "/state", &patch); }
nlohmann::json TestService::state() const { return control("GET", "/state", nullptr); }

std::string TestService::mailed_code(const std::string& email) const {
  // A missing mailbox or a non-string entry both yield "".
  const auto mailbox = state().value("mailbox", nlohmann::json::object());
  const auto it = mailbox.find(email);
  return it != mailbox.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void TestService::reset() {
  const nlohmann::json empty = nlohmann::json::object();
  control("POST", "/reset", &empty);
}

std::vector<RecordedRequest> TestService::requests() const {
  std::vector<RecordedRequest> out;
  for (const auto& r : control("GET", "/requests", nullptr)) {
    RecordedRequest req;
    req.method = r.at("method").get<std::string>();
    req.path = r.at("path").get<std::string>();
    // Each header arrives as a [name, value] array. at() throws on any missing member.
    for (const auto& h : r.at("headers")) req.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
    req.body = r.at("body").get<std::string>();
    out.push_back(std::move(req));
  }
  return out;
}

std::vector<RecordedRequest> TestService::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    // find returns npos when there is no '?', and substr then keeps the whole path. Example:
    // "/login?x=1" matches "/login".
    if (r.path.substr(0, r.path.find('?')) == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qv::testing
