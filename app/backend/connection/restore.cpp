#include "app/backend/connection/restore.h"

#include "app/backend/account/app_payload.h"
#include "app/backend/account/session_file.h"
#include "app/backend/daemon/service_controller.h"
#include "app/backend/files/client_files.h"
#include "app/backend/tasks/awaiting.h"
#include "app/core/line_selection.h"

namespace qv::app::connection {
namespace {

using json = nlohmann::json;

// Stores the fetched payload unless the signed-in user changed meanwhile;
// returns the re-validated line choice, or none when the account changed.
std::optional<std::optional<std::string>> adopt(AppState& state, const std::string& token, const json& payload) {
  std::lock_guard lock(state.session_mutex);
  ClientSession& s = state.session;
  if (!s.session_token || *s.session_token != token) return std::nullopt;
  s.app = payload;
  s.selected_line_id = quorvelin_core::selection::valid_usable_line_id(payload, s.selected_line_id);
  account::save_session(s);
  return s.selected_line_id;
}

// Everything of `ready` after the status: blocking (fetch, session file, display).
CommandResult restore_signed_in(AppState& state) {
  const auto token = state.session_token();
  if (!token) return answer(true, "等待登录");

  auto fetched = account::fetch_app_payload_checked(state.http, *token);
  if (auto* error = std::get_if<account::AppPayloadError>(&fetched)) {
    append_client_log(std::string("session restore failed (rejected=") + (error->rejected ? "true" : "false") +
                      "): " + error->message);
    if (error->rejected) return answer(true, "等待登录");
    return answer(false, error->message);
  }
  const json& payload = std::get<json>(fetched);
  auto selected = adopt(state, *token, payload);
  if (!selected) return answer(true, "账户已变更");
  return answer(true, "已恢复账户会话", account::app_payload_for_display(state, *selected, payload, false));
}

}  // namespace

boost::asio::awaitable<CommandResult> ready(AppState& state) {
  append_client_log("renderer ready");
  // Its answer refreshes the controller's connected view, which the page's
  // copy of the account reads for its latencies.
  (void)co_await daemon::ask(daemon::command::Status{});
  co_return co_await on_workers([&state] { return restore_signed_in(state); });
}

CommandResult refresh(AppState& state, std::optional<bool> force_latency_probe_asked) {
  const bool force_latency_probe = force_latency_probe_asked.value_or(false);
  const auto token = state.session_token();
  if (!token) return answer(false, "尚未登录");
  auto fetched = account::fetch_app_payload(state.http, *token);
  if (!fetched.ok()) return answer(false, fetched.message());
  const json& payload = fetched.value();
  auto selected = adopt(state, *token, payload);
  if (!selected) return answer(true, "账户已变更");
  return answer(true, force_latency_probe ? "本机线路连通测试已刷新" : "配置已刷新",
                account::app_payload_for_display(state, *selected, payload, force_latency_probe));
}

}  // namespace qv::app::connection
