#pragma once
// The daemon's request dispatcher: one admitted request's JSON text in, one
// reply JSON text out through the reply callback, exactly once, either before
// handle() returns or later from the lifecycle's worker thread. It never
// blocks: "ping" and every refusal answer at once; the other actions answer
// when the lifecycle completes them.
//
// Every reply carries the envelope (set after the body, overwriting members of
// the same name): helperProtocol, helperBuild, networkClean, egressOk,
// egressMessage and ok; and "resolverRebuilt": true while the system's own
// resolver file was lost and rebuilt at the last stop or start-up (absent
// otherwise, so older applications read nothing new).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "helper/dispatch/lifecycle_source.h"
#include "helper/protocol/messages.h"

namespace qv::helper {

class Dispatcher {
 public:
  using Reply = std::function<void(std::uint64_t id, std::string text)>;
  using Log = std::function<void(const std::string& line)>;

  // `source` outlives the dispatcher; `log` takes English lines (stderr when empty).
  explicit Dispatcher(LifecycleSource& source, Log log = {});

  void handle(std::string_view text, std::uint32_t peer_euid, std::uint64_t id, Reply reply);

  // The envelope laid over `body` (exposed for the tests' tables).
  static void add_envelope(nlohmann::json& body, bool network_clean, bool resolver_rebuilt = false);

 private:
  void answer(const Reply& reply, std::uint64_t id, nlohmann::json body) const;
  // The error body; a request whose action is "update_connection" also gets its "updateConnection".
  void refuse(const Reply& reply, std::uint64_t id, std::optional<RequestAction> action, const std::string& text) const;

  LifecycleSource& source_;
  Log log_;
};

}  // namespace qv::helper
