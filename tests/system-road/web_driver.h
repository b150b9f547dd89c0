#pragma once
// A small W3C WebDriver client over HTTP (libcurl), enough to drive the
// application's window through WebKitWebDriver: one session, elements found
// by CSS selector, clicks, typing, scripts run in the page, screenshots.
//
//   WebDriver page("http://127.0.0.1:4444", run_in_namespace);
//   page.start_session();
//   page.click_on("#vpn-toggle-btn");
//   page.wait_until([&] { return page.text_of("#vpn-status-message") == "…"; });
//
// Every wait is bounded; a WebDriver error throws WebDriverError with the
// driver's own error and message. `run_in` (optional) runs each request where
// the driver listens, e.g. on a thread inside a network namespace.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::system_road {

class WebDriverError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WebDriver {
 public:
  using RunIn = std::function<void(const std::function<void()>&)>;

  explicit WebDriver(std::string base_url, RunIn run_in = {});
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // True once the driver answers GET /status (bounded by `bound`).
  bool wait_ready(std::chrono::seconds bound);
  void start_session();
  void end_session();

  // Element reference of the first match, or nullopt.
  std::optional<std::string> find(const std::string& css);
  // Waits (bounded) until a match exists; throws WebDriverError when none came.
  std::string wait_for(const std::string& css, std::chrono::seconds bound = std::chrono::seconds(120));
  void click(const std::string& element);
  // Finds and clicks the first match of `css`, again while it is missing or
  // the click is refused (covered by a notice, not yet interactable), up to `bound`.
  void click_on(const std::string& css, std::chrono::seconds bound = std::chrono::seconds(120));
  // Clears the field, then types `text` into it.
  void type(const std::string& element, const std::string& text);
  std::string text(const std::string& element);

  // The text of the first match of `css` ("" when there is none), read in the page.
  std::string text_of(const std::string& css);
  // Runs `script` in the page (a function body; `arguments` holds `args`) and returns its value.
  nlohmann::json execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Same, for a script that calls its last argument with the result.
  nlohmann::json execute_async(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // The page's rendering as PNG bytes.
  std::string screenshot_png();

  // Polls `condition` (every 250 ms, errors count as false) until it holds or `bound` passes.
  bool wait_until(const std::function<bool()>& condition, std::chrono::seconds bound = std::chrono::seconds(120));

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                      long timeout_s = 180);

  std::string base_;
  RunIn run_in_;
  std::string session_;
};

}  // namespace qv::system_road
