#pragma once
// A small rtnetlink client over libmnl: the link, address and route requests the
// tunnel set-up needs, route lookups (which ask the kernel and send nothing on
// the wire) and the dumps the path monitor recomputes its view from. The socket
// lives in the network namespace of the thread that opens it.
// Every request answers 0 or a positive errno from the kernel's acknowledgement.

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace qv::helper::platform::linux_net {

// An IPv4 or IPv6 address in network byte order.
struct IpAddress {
  int family = AF_INET;  // AF_INET or AF_INET6
  uint8_t bytes[16] = {};

  static bool parse(const std::string& text, IpAddress* out);
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

struct LinkInfo {
  uint32_t index = 0;
  std::string name;
  uint32_t flags = 0;     // IFF_*
  uint16_t hw_type = 0;   // ARPHRD_*
};

struct AddressInfo {
  uint32_t index = 0;     // the link's
  IpAddress address;      // the local address
  uint8_t prefix = 0;
  uint8_t scope = 0;      // RT_SCOPE_*
};

struct RouteInfo {
  int family = AF_INET;
  uint8_t dst_len = 0;
  uint32_t table = 0;
  uint32_t oif = 0;       // 0 when the route names no device (multipath, blackhole)
  uint32_t priority = 0;  // the metric; lower is preferred
};

class Netlink {
 public:
  // Opens and binds a NETLINK_ROUTE socket, joining the given multicast groups
  // (RTMGRP_*; 0 for a request-only socket). nullptr with *error set on failure.
  static std::unique_ptr<Netlink> open(unsigned groups, int* error);
  ~Netlink();
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  int fd() const;

  int set_link_mtu_up(uint32_t ifindex, uint32_t mtu);
  // Adds address/prefix on the link; IPv6 addresses may skip duplicate-address detection.
  int add_address(uint32_t ifindex, const IpAddress& address, uint8_t prefix, bool no_dad);
  // Adds dst/dst_len in the main table through the link; an existing route fails (EEXIST).
  int add_route(uint32_t ifindex, const IpAddress& dst, uint8_t dst_len);
  // The output interface the kernel would use for dst: 0 with *oif set, or an errno
  // (ENETUNREACH and friends when nothing routes it).
  int route_lookup(const IpAddress& dst, uint32_t* oif);
  // 0 when the link exists, ENODEV when it does not, another errno on failure.
  int link_exists(uint32_t ifindex);

  int dump_links(std::vector<LinkInfo>* out);
  int dump_routes(int family, std::vector<RouteInfo>* out);
  int dump_addresses(int family, std::vector<AddressInfo>* out);

  // Reads pending notifications without blocking; answers how many arrived
  // (the content does not matter to callers that recompute from dumps), or -1
  // when the socket failed for good.
  int drain_notifications();

 private:
  explicit Netlink(mnl_socket* socket);
  // Sends one request and runs on_message for every answer until the kernel's
  // acknowledgement or the end of a dump.
  int transact(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& on_message);

  mnl_socket* socket_;
  uint32_t port_id_;
  uint32_t sequence_;
};

}  // namespace qv::helper::platform::linux_net
