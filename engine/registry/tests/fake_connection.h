#pragma once
// A stand-in preparation and data plane for driving the connection lifecycle
// without endpoints. The start configuration's candidateId tells the fake
// what to do:
//   absent or "ready"  prepared at once, single candidate "direct"
//   "fail:<index>"     fails with that StartError index
//   "hang"             never finishes (until dropped)
//   "protect"          protects one socket first; refused: connection_failed
//   "throw"            an unexpected fault inside the preparation
//   "pools"            two pools with fake members; the first is the main pool
//   "router"           prepared with a policy router over the test rule pack
// The data plane takes socket descriptors only (anything else fails its
// set-up) and reads datagrams from the descriptor; the datagram "fail"
// ends it with a failure.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "registry/prepared_runtime.h"

namespace qc::registry::testing {

struct FakeMembers final : runtime::PoolMembersView {
  mutable std::mutex lock;
  std::vector<runtime::CandidateIdentity> members;
  std::size_t active = 0;
  runtime::ReselectReading reading;
  std::atomic<int> network_changes{0};
  std::atomic<int> session_closes{0};
  // Called from inside network_changed() (on the connection's loop).
  std::function<void()> on_network_changed;

  runtime::MembersSnapshot snapshot() const override;
  runtime::ReselectReading reselect_reading() const override;
  const void* pool_key() const noexcept override { return this; }
  void network_changed() override;
  void close_sessions_for_network_change() override { session_closes.fetch_add(1); }
};

// What the most recent fake preparation made.
struct FakeWorld {
  std::shared_ptr<tun::TunDiagnostics> diagnostics;
  std::shared_ptr<tun::TunNetworkReset> network_reset;
  std::shared_ptr<FakeMembers> main_members;
  std::shared_ptr<FakeMembers> extra_members;
  runtime::SharedIdentitySlot identity;
};
FakeWorld last_world();

// A start configuration whose candidateId is the fake's script; network
// changes are applied at once.
runtime::StartConfig config_for(std::string script, std::uint64_t startup_wait_ms = 2000);

// Installs the fake as the engine's preparation; router_pack_path is the
// rule pack the "router" script loads.
void install_fake_preparation(std::string router_pack_path);

}  // namespace qc::registry::testing
