/*
 * Moves the reply's object out and sets "resolverRebuilt" from the envelope's flag, or erases it.
 */
#include "app/backend/connection/page_reply.h"

namespace qv::app::connection {

nlohmann::json page_reply(helper::DaemonReply reply) {
  nlohmann::json object = std::move(reply.object);
  if (reply.envelope.resolver_rebuilt) {
    object["resolverRebuilt"] = true;
  } else {
    object.erase("resolverRebuilt");
  }
  return object;
}

}  // namespace qv::app::connection
