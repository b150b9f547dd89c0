/*
 * Builds the shared routing control from its parts and reads or changes its gated state under one
 * mutex. begin and finish bracket an update's ticket. package, pools and generation return copies
 * taken under that same lock, so each read sees the gate as one consistent state.
 */
#include "update/routing_control.h"

namespace qc::update {

SharedRoutingControl RoutingControl::create(Parts parts) {
  return std::make_shared<RoutingControl>(std::move(parts));
}

RoutingControl::RoutingControl(Parts parts)
    : settings_(std::move(parts.settings)),
      routed_(std::move(parts.routed)),
      loop_(std::move(parts.loop)),
      executor_(std::move(parts.executor)),
      identity_(std::move(parts.identity)),
      protector_(std::move(parts.protector)),
      require_socket_protection_(parts.require_socket_protection) {
  // Pools and package go into the gate rather than into const members because later installs
  // replace them under lock_.
  gate_.pools = std::move(parts.pools);
  gate_.package = std::move(parts.package);
}

RoutingControl::Begun RoutingControl::begin(const SharedTicket& ticket) {
  std::lock_guard guard(lock_);
  Begun begun;
  // The ticket book supersedes any current ticket and assigns the new sequence. The pools are
  // copied in the same critical section, so the sequence and the pool snapshot handed back belong
  // together.
  begun.sequence = gate_.tickets.begin(ticket);
  begun.pools = gate_.pools;
  return begun;
}

void RoutingControl::finish(const SharedTicket& ticket) {
  std::lock_guard guard(lock_);
  gate_.tickets.finish(ticket);
}

LivePackage RoutingControl::package() const {
  std::lock_guard guard(lock_);
  return gate_.package;
}

std::vector<LivePool> RoutingControl::pools() const {
  std::lock_guard guard(lock_);
  return gate_.pools;
}

std::uint64_t RoutingControl::generation() const {
  std::lock_guard guard(lock_);
  return gate_.generation;
}

}  // namespace qc::update
