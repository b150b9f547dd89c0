/*
 * Builds shared source/destination predicates and checks them in order, refusing at the first one
 * that says no. The non-broadcast predicate is made once and shared by every caller.
 */
#include "pktstack/filter.h"

namespace qc::pktstack {

namespace {
bool passes(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    const uint32_t v = a.to_v4().to_uint();
    return v != 0 && v != 0xffffffffu && !(b[0] >= 224 && b[0] <= 239);
  }
  const auto b = a.to_v6().to_bytes();
  return !a.to_v6().is_unspecified() && b[0] != 0xff;
}
}  // namespace

IpFilter make_ip_filter(std::function<bool(const boost::asio::ip::address&, const boost::asio::ip::address&)> f) {
  return std::make_shared<const std::function<bool(const boost::asio::ip::address&, const boost::asio::ip::address&)>>(
      std::move(f));
}

IpFilter non_broadcast_filter() {
  static const IpFilter f = make_ip_filter([](const auto& src, const auto& dst) { return passes(src) && passes(dst); });
  return f;
}

IpFilters IpFilters::with_non_broadcast() {
  IpFilters f;
  f.add(non_broadcast_filter());
  return f;
}

bool IpFilters::is_allowed(const boost::asio::ip::address& src, const boost::asio::ip::address& dst) const {
  for (const auto& f : filters_)
    if (!(*f)(src, dst)) return false;
  return true;
}

}  // namespace qc::pktstack
