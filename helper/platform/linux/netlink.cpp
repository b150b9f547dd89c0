/*
 * Speaks rtnetlink through libmnl: each request is built in a stack buffer, and transact numbers
 * it, asks for an acknowledgement, sends it and reads replies until the acknowledgement or a
 * dump's end. Replies with a foreign sequence number or port are skipped, so one socket bound to
 * multicast groups can both carry requests and receive notifications, which drain_notifications
 * reads and discards. Every call returns 0 on success or a positive errno, either the socket's or
 * the kernel's, and dumps clear their output vector first.
 */
#include "helper/platform/linux/netlink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>

#include <cstring>
#include <vector>

namespace qv::helper::platform::linux_net {
namespace {

constexpr size_t kBufferSize = 32768;

}  // namespace

bool IpAddress::parse(const std::string& text, IpAddress* out) {
  if (text.find('\0') != std::string::npos) return false;
  IpAddress address;
  // IPv4 is tried first; out is written only when one of the two forms parses.
  if (inet_pton(AF_INET, text.c_str(), address.bytes) == 1) {
    address.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), address.bytes) == 1) {
    address.family = AF_INET6;
  } else {
    return false;
  }
  *out = address;
  return true;
}

// groups is the multicast group mask to join; 0 joins none, as for plain requests. On failure
// errno goes to *error and nullptr is returned.
std::unique_ptr<Netlink> Netlink::open(unsigned groups, int* error) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket == nullptr) {
    *error = errno;
    return nullptr;
  }
  if (mnl_socket_bind(socket, groups, MNL_SOCKET_AUTOPID) < 0) {
    *error = errno;
    mnl_socket_close(socket);
    return nullptr;
  }
  // Answers to our requests also carry the kernel's extended acknowledgement.
  int on = 1;
  // The option's result is not checked; requests work without it.
  mnl_socket_setsockopt(socket, NETLINK_EXT_ACK, &on, sizeof(on));
  return std::unique_ptr<Netlink>(new Netlink(socket));
}

Netlink::Netlink(mnl_socket* socket)
    : socket_(socket), port_id_(mnl_socket_get_portid(socket)), sequence_(static_cast<uint32_t>(time(nullptr))) {}

Netlink::~Netlink() { mnl_socket_close(socket_); }

int Netlink::fd() const { return mnl_socket_get_fd(socket_); }

int Netlink::transact(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& on_message) {
  request->nlmsg_seq = ++sequence_;
  // Added to the caller's flags, so CREATE|EXCL or DUMP set by the caller are kept.
  request->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return errno;
  std::vector<uint8_t> buffer(kBufferSize);
  // Bounded: a dump ends with NLMSG_DONE, a request with its acknowledgement.
  for (int rounds = 0; rounds < 100000; ++rounds) {
    ssize_t length = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (length < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int remaining = static_cast<int>(length);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); mnl_nlmsg_ok(message, remaining);
         message = mnl_nlmsg_next(message, &remaining)) {
      // Group notifications on a shared socket are not ours.
      if (message->nlmsg_seq != request->nlmsg_seq || message->nlmsg_pid != port_id_) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
        // The kernel stores a negative errno, so negation yields a positive one, and an
        // acknowledgement carries 0 and returns 0.
        return -error->error;
      }
      if (message->nlmsg_type == NLMSG_DONE) return 0;
      on_message(message);
    }
  }
  return EIO;
}

int Netlink::set_link_mtu_up(uint32_t ifindex, uint32_t mtu) {
  alignas(nlmsghdr) uint8_t buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_NEWLINK;
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = static_cast<int>(ifindex);
  link->ifi_flags = IFF_UP;
  // Only the UP flag is changed; the interface's other flags stay as they are, and the MTU is set
  // in the same request.
  link->ifi_change = IFF_UP;
  mnl_attr_put_u32(request, IFLA_MTU, mtu);
  return transact(request, [](const nlmsghdr*) {});
}

int Netlink::add_address(uint32_t ifindex, const IpAddress& address, uint8_t prefix, bool no_dad) {
  alignas(nlmsghdr) uint8_t buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_NEWADDR;
  // EXCL makes an address already on the interface fail with EEXIST rather than succeed.
  request->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  auto* message = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
  message->ifa_family = static_cast<uint8_t>(address.family);
  message->ifa_prefixlen = prefix;
  message->ifa_index = ifindex;
  message->ifa_scope = RT_SCOPE_UNIVERSE;
  message->ifa_flags = no_dad ? IFA_F_NODAD : 0;
  mnl_attr_put(request, IFA_LOCAL, address.size(), address.bytes);
  // The same bytes in IFA_LOCAL and IFA_ADDRESS mark the address as local, with no point-to-point
  // peer.
  mnl_attr_put(request, IFA_ADDRESS, address.size(), address.bytes);
  // The 8-bit ifa_flags and the 32-bit IFA_FLAGS attribute both carry NODAD.
  if (no_dad) mnl_attr_put_u32(request, IFA_FLAGS, IFA_F_NODAD);
  return transact(request, [](const nlmsghdr*) {});
}

int Netlink::add_route(uint32_t ifindex, const IpAddress& dst, uint8_t dst_len) {
  alignas(nlmsghdr) uint8_t buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_NEWROUTE;
  request->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
  route->rtm_family = static_cast<uint8_t>(dst.family);
  route->rtm_dst_len = dst_len;
  route->rtm_table = RT_TABLE_MAIN;
  route->rtm_protocol = RTPROT_STATIC;
  // Link scope with no gateway: destinations in dst/dst_len are reached directly through the
  // interface. An identical route already present gives EEXIST.
  route->rtm_scope = RT_SCOPE_LINK;
  route->rtm_type = RTN_UNICAST;
  mnl_attr_put(request, RTA_DST, dst.size(), dst.bytes);
  mnl_attr_put_u32(request, RTA_OIF, ifindex);
  return transact(request, [](const nlmsghdr*) {});
}

int Netlink::route_lookup(const IpAddress& dst, uint32_t* oif) {
  alignas(nlmsghdr) uint8_t buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_GETROUTE;
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
  route->rtm_family = static_cast<uint8_t>(dst.family);
  // A full-length destination, e.g. 4 bytes give /32 and 16 bytes give /128, asks for the route of
  // that one address.
  route->rtm_dst_len = static_cast<uint8_t>(dst.size() * 8);
  mnl_attr_put(request, RTA_DST, dst.size(), dst.bytes);
  uint32_t found = 0;
  int error = transact(request, [&found](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWROUTE) return;
    mnl_attr_parse(message, sizeof(rtmsg), [](const nlattr* attr, void* data) {
      if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
        *static_cast<uint32_t*>(data) = mnl_attr_get_u32(attr);
      }
      return MNL_CB_OK;
    }, &found);
  });
  if (error != 0) return error;
  *oif = found;
  return 0;
}

int Netlink::link_exists(uint32_t ifindex) {
  alignas(nlmsghdr) uint8_t buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_GETLINK;
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = static_cast<int>(ifindex);
  // 0 while the index exists; the kernel's ENODEV once it is gone, which the caller tests for.
  return transact(request, [](const nlmsghdr*) {});
}

int Netlink::dump_links(std::vector<LinkInfo>* out) {
  alignas(nlmsghdr) uint8_t buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_GETLINK;
  request->nlmsg_flags = NLM_F_DUMP;
  auto* header = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  header->ifi_family = AF_UNSPEC;
  out->clear();
  return transact(request, [out](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    const auto* link = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
    LinkInfo info;
    info.index = static_cast<uint32_t>(link->ifi_index);
    info.flags = link->ifi_flags;
    info.hw_type = link->ifi_type;
    mnl_attr_parse(message, sizeof(ifinfomsg), [](const nlattr* attr, void* data) {
      // A name is taken only when the attribute is a NUL-terminated string; otherwise the entry
      // keeps an empty name.
      if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
        static_cast<LinkInfo*>(data)->name = mnl_attr_get_str(attr);
      }
      return MNL_CB_OK;
    }, &info);
    out->push_back(std::move(info));
  });
}

int Netlink::dump_routes(int family, std::vector<RouteInfo>* out) {
  alignas(nlmsghdr) uint8_t buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_GETROUTE;
  request->nlmsg_flags = NLM_F_DUMP;
  auto* header = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
  header->rtm_family = static_cast<uint8_t>(family);
  out->clear();
  return transact(request, [out](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWROUTE) return;
    const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    RouteInfo info;
    info.family = route->rtm_family;
    info.dst_len = route->rtm_dst_len;
    info.table = route->rtm_table;
    // Routes of other types, such as local or broadcast, are left out.
    if (route->rtm_type != RTN_UNICAST) return;
    mnl_attr_parse(message, sizeof(rtmsg), [](const nlattr* attr, void* data) {
      auto* info = static_cast<RouteInfo*>(data);
      if (mnl_attr_get_type(attr) == RTA_OIF && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
        info->oif = mnl_attr_get_u32(attr);
      } else if (mnl_attr_get_type(attr) == RTA_TABLE && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
        // RTA_TABLE carries the full 32-bit table id and overrides the 8-bit rtm_table, which
        // cannot hold ids above 255.
        info->table = mnl_attr_get_u32(attr);
      } else if (mnl_attr_get_type(attr) == RTA_PRIORITY && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) {
        info->priority = mnl_attr_get_u32(attr);
      }
      return MNL_CB_OK;
    }, &info);
    out->push_back(info);
  });
}

int Netlink::dump_addresses(int family, std::vector<AddressInfo>* out) {
  alignas(nlmsghdr) uint8_t buffer[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = RTM_GETADDR;
  request->nlmsg_flags = NLM_F_DUMP;
  auto* header = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
  header->ifa_family = static_cast<uint8_t>(family);
  out->clear();
  return transact(request, [out, family](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWADDR) return;
    const auto* address = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
    // Entries of another family are skipped, since their bytes would not fit the sizes used below.
    if (address->ifa_family != family) return;
    struct Found {
      AddressInfo info;
      bool local = false;
      bool any = false;
    } found;
    found.info.index = address->ifa_index;
    found.info.prefix = address->ifa_prefixlen;
    found.info.scope = address->ifa_scope;
    found.info.address.family = family;
    mnl_attr_parse(message, sizeof(ifaddrmsg), [](const nlattr* attr, void* data) {
      auto* found = static_cast<Found*>(data);
      const auto type = mnl_attr_get_type(attr);
      if (type != IFA_LOCAL && type != IFA_ADDRESS) return MNL_CB_OK;
      // The local address; IFA_ADDRESS is the peer's on point-to-point links.
      if (type == IFA_ADDRESS && found->local) return MNL_CB_OK;
      const size_t size = found->info.address.size();
      // The payload must be 4 bytes for IPv4 or 16 for IPv6; other lengths are ignored.
      if (mnl_attr_get_payload_len(attr) != size) return MNL_CB_OK;
      std::memcpy(found->info.address.bytes, mnl_attr_get_payload(attr), size);
      found->any = true;
      if (type == IFA_LOCAL) found->local = true;
      return MNL_CB_OK;
    }, &found);
    // Entries that carry neither attribute are dropped.
    if (found.any) out->push_back(found.info);
  });
}

int Netlink::drain_notifications() {
  std::vector<uint8_t> buffer(kBufferSize);
  int count = 0;
  // Bounded: the caller recomputes from dumps anyway, and polls again.
  for (int rounds = 0; rounds < 4096; ++rounds) {
    // Non-blocking, so an empty queue ends the loop with EAGAIN instead of waiting.
    ssize_t length = recv(fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (length > 0) {
      ++count;
      continue;
    }
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return count;
    if (length < 0 && errno == EINTR) continue;
    // ENOBUFS: notifications were lost; the caller recomputes anyway.
    if (length < 0 && errno == ENOBUFS) {
      ++count;
      continue;
    }
    // Other errors return -1; the 4096-round bound returns the count so far.
    return -1;
  }
  return count;
}

}  // namespace qv::helper::platform::linux_net
