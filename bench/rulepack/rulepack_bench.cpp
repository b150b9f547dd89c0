// Figures for the large rule pack: load (read, digest, map validation, regex
// compile, indexes), then lookups: domain hits through the suffix map, domain
// misses, IPv4 and IPv6 addresses, and one full router decision.
// Aims on this machine class: domain lookup under 1 us, IP lookup under 200 ns.

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "policy/policy_router.h"
#include "rulepack/lookups.h"
#include "rulepack/rule_pack.h"

namespace {

using qc::rulepack::RulePack;

// Reads the pack file into a function-local static only once; each call then returns a copy of
// those bytes, and a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> pack_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::ifstream in(QV_LARGE_PACK, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

// Parses the pack once for every lookup bench and aborts the whole program when from_bytes yields
// nothing, so no lookup figure is ever measured against an absent pack.
const RulePack& pack() {
  static const std::shared_ptr<const RulePack> loaded = [] {
    auto p = RulePack::from_bytes(pack_bytes());
    if (!p) std::abort();
    return *p;
  }();
  return *loaded;
}

std::vector<std::string> hit_names() {
  std::vector<std::string> names;
  std::ifstream in(QV_LARGE_NAMES);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

// The fixed seed makes the 1000 miss names identical on every run, and the index i keeps each name
// distinct even if the generator repeats a value.
std::vector<std::string> miss_names() {
  std::mt19937 rng(3);
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) names.push_back("host" + std::to_string(rng()) + ".unlisted-" + std::to_string(i) + ".example");
  return names;
}

// Only from_bytes is inside the timed loop; the file is read beforehand, and the bytes counter
// reports the pack size beside the time of each of the five runs.
void BM_LoadLargePack(benchmark::State& state) {
  const auto bytes = pack_bytes();
  for (auto _ : state) {
    auto p = RulePack::from_bytes(bytes);
    if (!p) state.SkipWithError("pack refused");
    benchmark::DoNotOptimize(p);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_LoadLargePack)->Unit(benchmark::kMillisecond)->Iterations(5);

void lookups(benchmark::State& state, const std::vector<std::string>& names) {
  const RulePack& p = pack();
  std::size_t i = 0;
  std::uint64_t hits = 0;
  for (auto _ : state) {
    // The index wraps modulo the list size, so names are taken round robin; a nonzero result
    // counts as a hit, e.g. 3 hits in 4 iterations give hit_ratio 0.75.
    hits += qc::rulepack::match_domain(p, names[i++ % names.size()]) != 0;
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_MatchDomainHit(benchmark::State& state) { lookups(state, hit_names()); }
void BM_MatchDomainMiss(benchmark::State& state) { lookups(state, miss_names()); }
BENCHMARK(BM_MatchDomainHit);
BENCHMARK(BM_MatchDomainMiss);

void BM_MatchIpv4(benchmark::State& state) {
  const RulePack& p = pack();
  std::mt19937 rng(9);
  std::vector<std::array<std::uint8_t, 4>> addresses(4096);
  // A fixed seed gives the same 4096 addresses on every run, which are then cycled round robin.
  for (auto& a : addresses) a = {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng())};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(qc::rulepack::match_ip(p, addresses[i++ % addresses.size()]));
}
BENCHMARK(BM_MatchIpv4);

void BM_MatchIpv6(benchmark::State& state) {
  const RulePack& p = pack();
  std::mt19937 rng(10);
  std::vector<std::array<std::uint8_t, 16>> addresses(4096);
  for (auto& a : addresses) {
    // Every address keeps these two leading bytes; only the remaining 14 bytes are random.
    a = {0x20, 0x01};
    for (std::size_t k = 2; k < 16; ++k) a[k] = std::uint8_t(rng());
  }
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(qc::rulepack::match_ip(p, addresses[i++ % addresses.size()]));
}
BENCHMARK(BM_MatchIpv6);

void BM_RouteDomainOnFakeAddress(benchmark::State& state) {
  auto shared = RulePack::from_bytes(pack_bytes());
  auto router = qc::policy::PolicyRouter::create(*shared, 0, "main", {{"pool", {"set-1", "set-2"}}}, {"probe.example"});
  if (!router) {
    state.SkipWithError("router refused");
    return;
  }
  const auto names = hit_names();
  // Each route call uses this same address and port 443, so only the domain name changes from one
  // iteration to the next.
  const auto fake = boost::asio::ip::make_address("198.18.0.9");
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize((*router)->route(names[i++ % names.size()], fake, 443, false));
}
BENCHMARK(BM_RouteDomainOnFakeAddress);

}  // namespace

BENCHMARK_MAIN();
