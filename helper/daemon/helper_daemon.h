#pragma once
// The real daemon behind the socket server: the Linux network platform (TUN
// device, routes, resolver) and socket binder, under the daemon core (request
// dispatcher, tunnel lifecycle, engine bridge), configured from the daemon
// configuration file.

#include <memory>

#include "helper/service/daemon_config.h"
#include "helper/service/request_handler.h"

namespace qv::helper {

// Puts back what a previous daemon process left in the system resolver, then
// builds the core; the platform lives as long as the handler.
std::unique_ptr<RequestHandler> make_helper_daemon(const DaemonConfig& config);

// Only puts back what a previous daemon process left in the system resolver;
// false when something was left and could not be put back.
bool restore_network_leftovers(const DaemonConfig& config);

}  // namespace qv::helper
