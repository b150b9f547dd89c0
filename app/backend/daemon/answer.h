#pragma once
// What the application hears back through the daemon's controller: the
// daemon's reply, read once, or a failure with its user-facing text and what
// kind of failure it is, so nobody compares texts to learn what happened. A
// reply may still refuse ("ok" false); checked() makes that a failure too.

#include <string>
#include <variant>

#include "app/core/result.h"
#include "helper/protocol/daemon_reply.h"

namespace qv::app::daemon {

struct Failure {
  enum class Kind {
    Unavailable,     // nobody answers on the daemon's socket, or its reply could not be read
    IdentityFailed,  // the daemon is not who it must be
    Unsendable,      // the request does not fit a message, or holds a text that is not UTF-8
    NotConfirmed,    // no answer in time
    Refused,         // the controller refused the command (cancelled, busy, not supported)
  };
  Kind kind = Kind::Refused;
  std::string text;
};

using Answer = std::variant<Failure, helper::DaemonReply>;

// The reply unless the answer failed or the reply refuses; a refusal's text is
// its "error" when that is a text (also the empty one), else "VPN 操作失败".
quorvelin_core::Result<helper::DaemonReply> checked(Answer answer);

// The failure's text, or the reply's "error" when it refuses (else `fallback`).
std::string failure_text(const Answer& answer, const std::string& fallback);

}  // namespace qv::app::daemon
