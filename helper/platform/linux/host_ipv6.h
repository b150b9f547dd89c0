#pragma once
// Whether this host carries IPv6 at all, so the tunnel knows whether IPv6
// traffic exists that it must take (and must not leak) or whether it comes up
// with IPv4 alone. A host carries IPv6 when the kernel has IPv6 and it is on
// for the namespace ("all") or for any interface other than the tunnel's own;
// with net.ipv6.conf.all.disable_ipv6=1 (which switches every interface and
// the default off) or ipv6.disable=1 it does not.
//
// Reads the calling thread's network namespace's /proc/sys/net/ipv6: the
// kernel answers those files for the namespace of the task that asks.

#include <string>

namespace qv::helper::platform::linux_net {

// `own_device`: the tunnel's own interface, which inherited the default and
// says nothing about the host.
bool host_carries_ipv6(const std::string& own_device);

}  // namespace qv::helper::platform::linux_net
