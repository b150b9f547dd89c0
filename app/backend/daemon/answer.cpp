/*
 * Turns an Answer into a checked result or into a user-facing text. A Failure keeps its own text,
 * and a refusing reply uses its error text before any default.
 */
#include "app/backend/daemon/answer.h"

namespace qv::app::daemon {

quorvelin_core::Result<helper::DaemonReply> checked(Answer answer) {
  using R = quorvelin_core::Result<helper::DaemonReply>;
  if (auto* failure = std::get_if<Failure>(&answer)) return R::failure(std::move(failure->text));
  auto& reply = std::get<helper::DaemonReply>(answer);
  if (reply.envelope.refused()) return R::failure(reply.envelope.error.value_or("VPN 操作失败"));
  return R::success(std::move(reply));
}

std::string failure_text(const Answer& answer, const std::string& fallback) {
  if (const auto* failure = std::get_if<Failure>(&answer)) return failure->text;
  // Returns the reply's error whenever it has one, whether or not the reply refuses, and otherwise
  // the fallback.
  return std::get<helper::DaemonReply>(answer).envelope.error.value_or(fallback);
}

}  // namespace qv::app::daemon
