/*
 * Builds what a connection thread runs. prepare_runtime parses the endpoint and timeouts into a
 * Common bundle and picks one of three paths. With routing, it loads the rule package off the
 * loop, verifies the planned pools concurrently, builds the policy router, DNS engine and routed
 * tun, and creates routing control. With candidates, it races them into one pool; otherwise it
 * resolves and prepares the single endpoint. Each path starts the tun data plane and packs it, the
 * identity slot and any reselection watches into a PreparedRuntime, and reports any failure as a
 * StartError.
 */
#include "registry/prepare_runtime.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "contract/direct_connector.h"
#include "core/endpoint.h"
#include "dns/dns_engine.h"
#include "kit/notifier.h"
#include "prepare/candidate_preparation.h"
#include "prepare/candidate_race.h"
#include "prepare/pool_planning.h"
#include "prepare/preparation_context.h"
#include "registry/tun_data_plane.h"
#include "rulepack/package_loading.h"
#include "runtime/tun_settings.h"
#include "tun/tun_runtime.h"
#include "update/routed_identity.h"
#include "update/update_job.h"

namespace qc::registry {
namespace {

namespace asio = boost::asio;
using runtime::StartConfig;
using runtime::StartError;
using Result = Expected<PreparedRuntime, StartError>;

// What every kind of start shares.
struct Common {
  contract::TimeoutPolicy timeout;
  tun::TunRuntimeConfig settings;
  PreparationDeadline deadline;
  contract::SharedSocketProtector protector;
  // The connection loop's handle; only the routed path uses it, passing it on to routing control.
  kit::LoopHandle loop;
};

// Reads the package on a thread of its own so the loop never waits on the
// file. A finished loader is joined, so a start leaves no thread behind; a
// load still running when the preparation is dropped is let go, finishes and
// its result is discarded.
asio::awaitable<Expected<rulepack::LoadedRulePackage, StartError>> load_off_loop(std::string path) {
  // Shared between the loader thread and this coroutine, so it lives until the later of the two
  // lets go.
  struct Outcome {
    std::mutex lock;
    bool finished = false;
    std::optional<rulepack::LoadedRulePackage> loaded;
    kit::Notifier done;
  };
  struct Loader {
    std::shared_ptr<Outcome> outcome;
    std::thread thread;
    // Runs when the coroutine returns or its frame is destroyed; the finished flag, read under the
    // lock, decides between join and detach.
    ~Loader() {
      if (!thread.joinable()) return;
      bool finished = false;
      {
        std::lock_guard guard(outcome->lock);
        finished = outcome->finished;
      }
      if (finished) {
        thread.join();
      } else {
        thread.detach();
      }
    }
  };
  Loader loader{std::make_shared<Outcome>(), {}};
  try {
    // Captures the shared outcome and the path by value, so a detached loader never touches the
    // coroutine frame.
    loader.thread = std::thread([outcome = loader.outcome, path = std::move(path)] {
      std::optional<rulepack::LoadedRulePackage> loaded;
      try {
        // A load that fails, or throws, leaves loaded empty.
        if (auto result = rulepack::load_rule_package(path)) loaded = std::move(*result);
      } catch (...) {
        // A fault while loading counts as a package that cannot be loaded.
      }
      {
        std::lock_guard guard(outcome->lock);
        outcome->loaded = std::move(loaded);
        // finished is set under the lock before notifying, so a Loader destroyed after this point
        // joins a thread that is about to exit.
        outcome->finished = true;
      }
      outcome->done.notify_one();
    });
  } catch (...) {
    // The thread could not be started, and the start fails as invalid_configuration.
    co_return unexpected(StartError::invalid_configuration);
  }
  // Suspends this task, not the loop's thread, until the loader notifies.
  co_await loader.outcome->done.async_notified(asio::use_awaitable);
  std::lock_guard guard(loader.outcome->lock);
  // An empty result covers both a load error and an exception while loading.
  if (!loader.outcome->loaded) co_return unexpected(StartError::invalid_configuration);
  co_return std::move(*loader.outcome->loaded);
}

// Any TunRuntime start failure becomes runtime_setup_failed; a running tun is wrapped as the
// DataPlane that the adapter later attaches.
asio::awaitable<Expected<std::unique_ptr<DataPlane>, StartError>> start_data_plane(tun::TunOutbound outbound,
                                                                                   tun::TunRuntimeConfig settings) {
  auto runtime = co_await tun::TunRuntime::start(std::move(outbound), settings);
  if (!runtime) co_return unexpected(StartError::runtime_setup_failed);
  co_return std::make_unique<TunDataPlane>(std::move(*runtime));
}

// No watch when the reselect settings give no spec for this pool; main marks the main pool.
std::optional<ReselectWatch> watch_for(const StartConfig& config, const prepare::SharedPoolMembers& members,
                                       bool main) {
  auto spec = reselect::reselect_watch_spec(config.reselect, main, config.verification);
  if (!spec) return std::nullopt;
  return ReselectWatch{members, *spec};
}

std::vector<boost::asio::ip::udp::endpoint> bootstrap_servers(const StartConfig& config) {
  return prepare::dns_endpoints(runtime::valid_dns_servers(&config.bootstrap_dns_servers));
}

asio::awaitable<Result> prepare_routed(StartConfig config, Common common) {
  // prepare_runtime calls this only when routing is set, so the dereference holds.
  const runtime::RoutingStartConfig& routing = *config.routing;
  const auto mode = policy::parse_route_mode(routing.route_mode);
  if (!mode) co_return unexpected(StartError::invalid_configuration);
  // Global maps to 1 and any other parsed mode maps to 0, the value passed to
  // PolicyRouter::create.
  const std::uint8_t route_mode = *mode == policy::RouteMode::Global ? 1 : 0;

  auto package = co_await load_off_loop(routing.rule_package_path);
  if (!package) co_return unexpected(package.error());

  auto planned = prepare::plan_routed_pools(config.candidates, routing.pools, *package->pack);
  if (!planned) co_return unexpected(planned.error());
  // Tags are recorded before the plan is moved into verification, so plan order can be restored
  // afterwards.
  std::vector<std::string> planned_tags;
  for (const auto& pool : *planned) planned_tags.push_back(pool.config.tag);

  auto context = prepare::CandidatePreparationContext::make(config, package->resolvers, common.timeout,
                                                            common.protector);
  auto executor = co_await asio::this_coro::executor;
  auto verifications = prepare::spawn_pool_verification(std::move(*planned), routing.main_exit_country_code,
                                                        context, common.deadline, executor);
  const auto preparation = update::PreparationFingerprint::of(config);
  std::vector<update::LivePool> live;
  // Verifications arrive in finishing order. An empty next ends the loop and a null result fails
  // as internal. A failed optional pool is dropped, while a failed required pool fails the start
  // with its own error.
  while (!verifications.empty()) {
    auto next = co_await verifications.next();
    if (!next) break;
    if (!*next) co_return unexpected(StartError::internal);
    prepare::PoolVerification& verification = **next;
    if (verification.outcome) {
      live.push_back(update::live_pool_of(std::move(*verification.outcome), preparation));
    } else if (verification.required) {
      co_return unexpected(verification.outcome.error());
    }
  }
  // A pool's position in the plan; a tag not found sorts after all planned ones. For example, plan
  // [a, b, c] with live [c, a] sorts to [a, c].
  auto plan_position = [&](const update::LivePool& pool) {
    return std::find(planned_tags.begin(), planned_tags.end(), pool.tag) - planned_tags.begin();
  };
  std::stable_sort(live.begin(), live.end(),
                   [&](const auto& a, const auto& b) { return plan_position(a) < plan_position(b); });

  // With no live main pool, the start fails as connection_failed even when other pools verified.
  auto main = std::find_if(live.begin(), live.end(), [](const auto& pool) { return pool.main; });
  if (main == live.end()) co_return unexpected(StartError::connection_failed);

  auto router =
      policy::PolicyRouter::create(package->pack, route_mode, main->tag, update::pool_policies(live), routing.probe_domains);
  if (!router) co_return unexpected(StartError::invalid_configuration);

  // The direct connector and the DNS engine both use the connect timeout and the same protector
  // and protection requirement.
  auto direct = contract::DirectConnector::create(common.timeout.connect(), common.protector,
                                                  config.require_socket_protection);
  if (!direct) co_return unexpected(StartError::runtime_setup_failed);
  // Shared, so that the routed tun and any later holders use one connector.
  auto shared_direct = std::make_shared<const contract::DirectConnector>(std::move(*direct));

  auto dns = dns::DnsEngine::create(*router, package->resolvers, common.timeout.connect(), common.protector,
                                    config.require_socket_protection);
  if (!dns) co_return unexpected(StartError::runtime_setup_failed);

  auto routed = tun::RoutedTun::create(*router, *dns, shared_direct, update::outbound_pools(live));
  if (!routed) co_return unexpected(StartError::runtime_setup_failed);
  std::optional<asio::ip::address> dns_address;
  // An unparsable virtual DNS peer fails the start; an absent one leaves the routed tun with no
  // DNS address.
  if (config.virtual_dns_peer) {
    boost::system::error_code error;
    dns_address = asio::ip::make_address(*config.virtual_dns_peer, error);
    if (error) co_return unexpected(StartError::invalid_configuration);
  }
  (*routed)->set_dns_address(dns_address);

  auto data_plane = co_await start_data_plane(tun::TunOutbound::routed(*routed), common.settings);
  if (!data_plane) co_return unexpected(data_plane.error());

  // The main pool was found above, so the identity is always there.
  auto identity = update::routed_identity(*router, live, routing.main_exit_country_code, 0);
  if (!identity) co_return unexpected(StartError::connection_failed);

  PreparedRuntime prepared;
  prepared.data_plane = std::move(*data_plane);
  prepared.identity = std::make_shared<runtime::IdentitySlot>(std::move(*identity));
  // Each live pool gets a watch only when watch_for yields a spec for it.
  for (const auto& pool : live) {
    if (auto watch = watch_for(config, pool.members, pool.main)) prepared.watches.push_back(std::move(*watch));
  }

  // Routing control receives the same identity slot as the prepared runtime, along with the live
  // pools and the loaded package.
  update::RoutingControl::Parts parts;
  parts.settings = update::SharedSettings::of(config);
  parts.routed = *routed;
  parts.loop = std::move(common.loop);
  parts.identity = prepared.identity;
  parts.protector = common.protector;
  parts.require_socket_protection = config.require_socket_protection;
  parts.pools = std::move(live);
  // The package is identified by its digest and size.
  parts.package = update::LivePackage{package->pack, package->resolvers,
                                      rulepack::RulePackageIdentity{package->digest, package->size}};
  prepared.routing_control = update::RoutingControl::create(std::move(parts));
  co_return prepared;
}

asio::awaitable<Result> prepare_pooled(StartConfig config, Common common) {
  // Resolves names through the bootstrap DNS servers; the winning members are treated as the main
  // pool for reselection.
  auto context = prepare::CandidatePreparationContext::make(config, bootstrap_servers(config), common.timeout,
                                                            common.protector);
  auto race = co_await prepare::CandidateRace::pool(config.candidates, std::move(context), common.deadline);
  if (!race) co_return unexpected(race.error());

  auto data_plane = co_await start_data_plane(race->outbound, common.settings);
  if (!data_plane) co_return unexpected(data_plane.error());

  runtime::RuntimeIdentity identity;
  identity.members = race->members;
  PreparedRuntime prepared;
  prepared.data_plane = std::move(*data_plane);
  prepared.identity = std::make_shared<runtime::IdentitySlot>(std::move(identity));
  // At most one watch, for the race's members.
  if (auto watch = watch_for(config, race->members, true)) prepared.watches.push_back(std::move(*watch));
  co_return prepared;
}

asio::awaitable<Result> prepare_single(StartConfig config, core::EndpointConfig endpoint, Common common) {
  // Without a candidate id, "direct" fills both identity names.
  const std::string candidate_id = config.candidate_id.value_or("direct");
  auto context = prepare::CandidatePreparationContext::make(config, bootstrap_servers(config), common.timeout,
                                                            common.protector);
  auto address = co_await prepare::resolve_address(config.server_address, context);
  if (!address) co_return unexpected(address.error());
  // The resolved address must carry the endpoint's port; otherwise the start fails as
  // invalid_configuration.
  if (address->port() != endpoint.port()) co_return unexpected(StartError::invalid_configuration);

  auto prepared_endpoint = co_await prepare::prepare_endpoint(std::move(endpoint), *address, nullptr,
                                                              std::move(context));
  if (!prepared_endpoint) co_return unexpected(prepared_endpoint.error());

  auto data_plane = co_await start_data_plane(prepared_endpoint->outbound, common.settings);
  if (!data_plane) co_return unexpected(data_plane.error());

  runtime::RuntimeIdentity identity;
  // Single starts record a candidate identity rather than pool members, and get no reselection
  // watch.
  identity.candidate = runtime::CandidateIdentity{candidate_id, candidate_id, prepared_endpoint->exit_country};
  PreparedRuntime prepared;
  prepared.data_plane = std::move(*data_plane);
  prepared.identity = std::make_shared<runtime::IdentitySlot>(std::move(identity));
  co_return prepared;
}

}  // namespace

asio::awaitable<Result> prepare_runtime(StartConfig config, PreparationDeadline deadline,
                                        contract::SharedSocketProtector protector, kit::LoopHandle loop) {
  // The endpoint and timeouts are checked on every path, although only the single path uses the
  // endpoint.
  auto endpoint = core::parse_endpoint(config.endpoint_uri);
  if (!endpoint) co_return unexpected(StartError::invalid_configuration);
  auto timeout = runtime::timeout_policy(config);
  if (!timeout) co_return unexpected(StartError::invalid_configuration);
  // The tun settings also take the idle timeout from the timeout policy.
  Common common{*timeout, runtime::tun_runtime_config(config.tun, timeout->idle()), deadline, std::move(protector),
                std::move(loop)};

  // Routing takes precedence over candidates, and candidates over the single endpoint.
  if (config.routing) co_return co_await prepare_routed(std::move(config), std::move(common));
  if (!config.candidates.empty()) co_return co_await prepare_pooled(std::move(config), std::move(common));
  co_return co_await prepare_single(std::move(config), std::move(*endpoint), std::move(common));
}

}  // namespace qc::registry
