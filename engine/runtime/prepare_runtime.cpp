#include "runtime/prepare_runtime.h"

#include "core/endpoint.h"

namespace qc::runtime {

boost::asio::awaitable<Expected<PreparedRuntime, StartError>> prepare_runtime(
    StartConfig config, PreparationDeadline /*deadline*/, contract::SharedSocketProtector /*protector*/) {
  if (!core::parse_endpoint(config.endpoint_uri)) co_return unexpected(StartError::invalid_configuration);
  if (!timeout_policy(config)) co_return unexpected(StartError::invalid_configuration);
  // The data plane this connection would run on is not part of the engine yet.
  co_return unexpected(StartError::runtime_setup_failed);
}

}  // namespace qc::runtime
