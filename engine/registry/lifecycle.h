#pragma once
// Starting a connection on a thread of its own and stopping it.

#include <cstdint>
#include <memory>

#include "contract/cancellation_token.h"
#include "contract/socket_protector.h"
#include "kit/expected.h"
#include "registry/connections.h"
#include "registry/packet_adapter.h"
#include "registry/prepared_runtime.h"
#include "runtime/start_config.h"

namespace qc::registry {

// Validates, takes a handle, runs the connection thread and waits until the
// connection is ready, fails, is cancelled or runs out of time. The adapter
// is consumed on every path.
StartResult start_config(const runtime::StartConfig& config, std::unique_ptr<PacketAdapter> adapter,
                         contract::SharedSocketProtector protector, contract::CancellationToken token);

// As start_config over the descriptor, with the callback as protector when present.
StartResult start_config_fd(const runtime::StartConfig& config, int fd, ProtectionCallback protection,
                            contract::CancellationToken token);

// Replaces the preparation that connection threads run (the engine's own
// unless replaced); for tests that drive the lifecycle without endpoints.
void set_runtime_preparation(Preparation preparation);

}  // namespace qc::registry
