/*
 * Writes one client log line per answered command. Status, acceptance and update code are read
 * only when the answer holds a DaemonReply; a Failure logs status=none ok=false.
 */
#include "app/backend/daemon/action_log.h"

#include "app/backend/files/client_files.h"

namespace qv::app::daemon {

void log_action(std::string_view name, bool previous, const Answer& answer) {
  const auto* reply = std::get_if<helper::DaemonReply>(&answer);
  std::string line = "Mac VPN action=" + std::string(name) + " previous=" + (previous ? "true" : "false");
  line += " status=" + (reply && reply->status ? *reply->status : std::string("none"));
  line += std::string(" ok=") + (reply && reply->envelope.accepted() ? "true" : "false");
  if (reply && reply->update && reply->update->code) {
    // An update code that is present but empty is logged as applied; without a code the update
    // part is left out.
    line += " update=" + (reply->update->code->empty() ? std::string("applied") : *reply->update->code);
  }
  append_client_log(line);
}

}  // namespace qv::app::daemon
