/*
 * Implements a W3C WebDriver client over libcurl. Every public method builds a path, usually under
 * /session/<id>, and sends it through call, which performs one HTTP request, optionally on
 * whatever runner run_in_ supplies, and returns the answer's "value" or throws WebDriverError.
 * start_session must succeed before element, script or screenshot calls, because they embed
 * session_ in their paths. wait_for and click_on poll find through wait_until; wait_ready polls
 * /status on its own loop.
 */
#include "system-road/web_driver.h"

#include <curl/curl.h>

#include <thread>

namespace qv::system_road {
namespace {

using json = nlohmann::json;

// The key W3C WebDriver gives element references in answers.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// libcurl write callback: appends each received chunk to the std::string given as WRITEDATA and
// returns the full byte count so curl treats the chunk as consumed.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Decodes standard base64 by pushing 6 bits per alphabet character and emitting a byte whenever 8
// or more are pending. For "TWE=", T, W and E give 18 bits and emit two bytes, and '=' is skipped;
// bits shifted out of the top of buffer never matter, since only the low 8 after the shift are
// read.
std::string base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    auto at = alphabet.find(c);
    if (at == std::string::npos) continue;  // padding and line breaks
    buffer = (buffer << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

WebDriver::WebDriver(std::string base_url, RunIn run_in) : base_(std::move(base_url)), run_in_(std::move(run_in)) {}

// Exceptions are swallowed because one escaping a destructor would terminate the program.
WebDriver::~WebDriver() {
  try {
    end_session();
  } catch (...) {
  }
}

// The request lives in a lambda so run_in_ can run it elsewhere; the lambda reports back only
// through the captured answer, error and status. Transport failures, answers that are not a JSON
// object, and any status other than 200 all throw; on 200 the result is "value", or null JSON when
// the answer has none.
json WebDriver::call(const std::string& method, const std::string& path, const json& body, long timeout_s) {
  std::string answer, error;
  long status = 0;
  auto perform = [&] {
    CURL* curl = curl_easy_init();
    if (!curl) {
      error = "curl_easy_init failed";
      return;
    }
    const std::string url = base_ + path;
    // A null body becomes an empty payload, and only POST attaches a payload at all.
    const std::string payload = body.is_null() ? std::string() : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // "*" exempts every host from proxy settings.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) error = curl_easy_strerror(code);
    // Read even after a failed transfer; status stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  };
  if (run_in_) {
    run_in_(perform);
  } else {
    perform();
  }
  if (!error.empty()) throw WebDriverError(method + " " + path + ": " + error);
  // With exceptions disabled, bad JSON yields a discarded value instead of throwing.
  json parsed = json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    throw WebDriverError(method + " " + path + ": not JSON (HTTP " + std::to_string(status) + "): " + answer);
  }
  json value = parsed.value("value", json());
  if (status != 200) {
    std::string what = method + " " + path + ": HTTP " + std::to_string(status);
    // W3C error objects carry "error" and "message", which are appended here.
    if (value.is_object()) what += " " + value.value("error", "") + ": " + value.value("message", "");
    throw WebDriverError(what);
  }
  return value;
}

// Each probe may take up to its 10 s timeout, so the return can come that long after bound; failed
// probes are retried every 200 ms.
bool WebDriver::wait_ready(std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      json status = call("GET", "/status", nullptr, 10);
      if (status.is_object() && status.value("ready", false)) return true;
    } catch (const WebDriverError&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

void WebDriver::start_session() {
  // An empty alwaysMatch accepts the driver's default capabilities.
  json value = call("POST", "/session", {{"capabilities", {{"alwaysMatch", json::object()}}}});
  session_ = value.value("sessionId", "");
  if (session_.empty()) throw WebDriverError("no session id in " + value.dump());
}

void WebDriver::end_session() {
  if (session_.empty()) return;
  // session_ is cleared before the DELETE, so a DELETE that throws still leaves no session for the
  // destructor to end again.
  const std::string id = session_;
  session_.clear();
  call("DELETE", "/session/" + id, nullptr, 30);
}

std::optional<std::string> WebDriver::find(const std::string& css) {
  json found = call("POST", "/session/" + session_ + "/elements", {{"using", "css selector"}, {"value", css}});
  if (!found.is_array() || found.empty() || !found[0].is_object()) return std::nullopt;
  return found[0].value(kElementKey, "");
}

std::string WebDriver::wait_for(const std::string& css, std::chrono::seconds bound) {
  std::optional<std::string> element;
  // The assignment inside the condition keeps find's last answer; a throwing find leaves element
  // unchanged.
  wait_until([&] { return (element = find(css)).has_value(); }, bound);
  if (!element) throw WebDriverError("no element matches " + css);
  return *element;
}

void WebDriver::click(const std::string& element) {
  call("POST", "/session/" + session_ + "/element/" + element + "/click", json::object());
}

void WebDriver::click_on(const std::string& css, std::chrono::seconds bound) {
  // Holds the latest click refusal for the final message, and keeps this text when no element was
  // ever found.
  std::string refused = "no element matches";
  const bool clicked = wait_until([&] {
    auto element = find(css);
    if (!element) return false;
    try {
      click(*element);
      return true;
    } catch (const WebDriverError& error) {
      refused = error.what();
      return false;
    }
  }, bound);
  if (!clicked) throw WebDriverError("cannot click " + css + ": " + refused);
}

void WebDriver::type(const std::string& element, const std::string& text) {
  // Clearing first makes the typed text replace the field's content instead of appending to it.
  call("POST", "/session/" + session_ + "/element/" + element + "/clear", json::object());
  call("POST", "/session/" + session_ + "/element/" + element + "/value", {{"text", text}});
}

std::string WebDriver::text(const std::string& element) {
  json value = call("GET", "/session/" + session_ + "/element/" + element + "/text");
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string WebDriver::text_of(const std::string& css) {
  // Reading through a script returns "" for a missing element instead of failing the request.
  json value = execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';", {css});
  return value.is_string() ? value.get<std::string>() : std::string();
}

json WebDriver::execute(const std::string& script, const json& args) {
  return call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

json WebDriver::execute_async(const std::string& script, const json& args) {
  return call("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
}

std::string WebDriver::screenshot_png() {
  json value = call("GET", "/session/" + session_ + "/screenshot");
  return value.is_string() ? base64_decode(value.get<std::string>()) : std::string();
}

// condition runs at least once even with a zero bound, because the deadline is checked only after
// each attempt, with 250 ms sleeps between attempts.
bool WebDriver::wait_until(const std::function<bool()>& condition, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    try {
      if (condition()) return true;
    } catch (const WebDriverError&) {
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace qv::system_road
