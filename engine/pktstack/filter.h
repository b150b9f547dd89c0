#pragma once
// Source/destination filters applied to every inbound packet, in list order.

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace qc::pktstack {

// A shared, immutable predicate over (source, destination).
using IpFilter = std::shared_ptr<const std::function<bool(const boost::asio::ip::address&, const boost::asio::ip::address&)>>;

IpFilter make_ip_filter(std::function<bool(const boost::asio::ip::address&, const boost::asio::ip::address&)> f);
// Both addresses are neither unspecified, broadcast nor multicast.
IpFilter non_broadcast_filter();

class IpFilters {
 public:
  IpFilters() = default;
  static IpFilters with_non_broadcast();
  void add(IpFilter filter) { filters_.push_back(std::move(filter)); }
  // True when every filter allows the pair; stops at the first refusal. Empty allows all.
  bool is_allowed(const boost::asio::ip::address& src, const boost::asio::ip::address& dst) const;
  size_t size() const { return filters_.size(); }

 private:
  std::vector<IpFilter> filters_;
};

}  // namespace qc::pktstack
