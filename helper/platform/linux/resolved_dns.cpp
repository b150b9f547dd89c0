/*
 * Points systemd-resolved's per-link DNS settings at a tunnel's servers over D-Bus, and takes them
 * back. Each public method opens its own bus connection through connect, which dials either the
 * system bus or a given address. new_call builds a method call on resolved's Manager object, and
 * call sends it with a five-second timeout, turning a negative return into a positive errno. apply
 * sends three calls in order (the server list, a routing domain, the default-route flag) and stops
 * at the first failure; revert sends one RevertLink. running asks the bus daemon whether anyone
 * owns resolved's name.
 */
#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include "helper/platform/linux/dns_settings.h"
#include "helper/platform/linux/netlink.h"

namespace qv::helper::platform::linux_net {
namespace {

constexpr char kService[] = "org.freedesktop.resolve1";
constexpr char kPath[] = "/org/freedesktop/resolve1";
constexpr char kManager[] = "org.freedesktop.resolve1.Manager";

// These deleters let Bus and Message release their handles on every early return below;
// flush_close also sends any queued output before closing.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Connects to the configured bus (the system bus when the address is empty).
int connect(const std::string& address, Bus* out) {
  sd_bus* bus = nullptr;
  int result;
  if (address.empty()) {
    result = sd_bus_open_system(&bus);
  } else {
    // sd_bus_set_bus_client makes sd_bus_start perform the Hello handshake of a message bus, which
    // the private test bus needs as well.
    result = sd_bus_new(&bus);
    if (result >= 0) result = sd_bus_set_address(bus, address.c_str());
    if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
    if (result >= 0) result = sd_bus_start(bus);
  }
  // On any failed step the half-made bus is dropped and out is left empty; the errno comes back
  // positive, e.g. -ENOENT becomes ENOENT.
  if (result < 0) {
    if (bus != nullptr) sd_bus_unref(bus);
    return -result;
  }
  out->reset(bus);
  return 0;
}

int call(sd_bus* bus, sd_bus_message* message) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The timeout is in microseconds (5 s). Only the errno survives: the D-Bus error name and text
  // are freed unread.
  int result = sd_bus_call(bus, message, 5'000'000, &error, nullptr);
  sd_bus_error_free(&error);
  return result < 0 ? -result : 0;
}

int new_call(sd_bus* bus, const char* member, Message* out) {
  sd_bus_message* message = nullptr;
  int result = sd_bus_message_new_method_call(bus, &message, kService, kPath, kManager, member);
  if (result < 0) return -result;
  out->reset(message);
  return 0;
}

}  // namespace

bool ResolvedDns::running() const {
  Bus bus;
  if (connect(bus_address_, &bus) != 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int result = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", kService);
  sd_bus_error_free(&error);
  int owned = 0;
  if (result >= 0) result = sd_bus_message_read(reply, "b", &owned);
  // reply stays null when the call failed; unref accepts null.
  sd_bus_message_unref(reply);
  return result >= 0 && owned != 0;
}

int ResolvedDns::apply(uint32_t ifindex, const std::vector<std::string>& servers) const {
  Bus bus;
  if (int error = connect(bus_address_, &bus); error != 0) return error;
  // resolved's Manager methods take the link as a signed 32-bit 'i'.
  const int32_t link = static_cast<int32_t>(ifindex);

  Message dns;
  if (int error = new_call(bus.get(), "SetLinkDNS", &dns); error != 0) return error;
  int result = sd_bus_message_append(dns.get(), "i", link);
  // Each server becomes one (iay) struct: its address family, then its raw address bytes (4 for
  // IPv4, 16 for IPv6).
  if (result >= 0) result = sd_bus_message_open_container(dns.get(), 'a', "(iay)");
  for (const std::string& server : servers) {
    IpAddress address;
    // A server that does not parse aborts before any call is sent, so resolved is never left
    // half-set by bad input.
    if (!IpAddress::parse(server, &address)) return EINVAL;
    // After a failed append the later ones are skipped, but parsing goes on; the failure surfaces
    // once the loop ends.
    if (result >= 0) result = sd_bus_message_open_container(dns.get(), 'r', "iay");
    if (result >= 0) result = sd_bus_message_append(dns.get(), "i", static_cast<int32_t>(address.family));
    if (result >= 0) result = sd_bus_message_append_array(dns.get(), 'y', address.bytes, address.size());
    if (result >= 0) result = sd_bus_message_close_container(dns.get());
  }
  if (result >= 0) result = sd_bus_message_close_container(dns.get());
  if (result < 0) return -result;
  if (int error = call(bus.get(), dns.get()); error != 0) return error;

  // "~." routes every domain to this link.
  Message domains;
  if (int error = new_call(bus.get(), "SetLinkDomains", &domains); error != 0) return error;
  // Signature ia(sb): the link, an array length of 1, then one pair made of the domain "." and the
  // routing-only flag true.
  result = sd_bus_message_append(domains.get(), "ia(sb)", link, 1, ".", 1);
  if (result < 0) return -result;
  if (int error = call(bus.get(), domains.get()); error != 0) return error;

  Message default_route;
  if (int error = new_call(bus.get(), "SetLinkDefaultRoute", &default_route); error != 0) return error;
  result = sd_bus_message_append(default_route.get(), "ib", link, 1);
  if (result < 0) return -result;
  // If this or the domains call fails, the server list already set stays on the link until a
  // RevertLink clears it.
  return call(bus.get(), default_route.get());
}

int ResolvedDns::revert(uint32_t ifindex) const {
  Bus bus;
  if (int error = connect(bus_address_, &bus); error != 0) return error;
  Message revert;
  if (int error = new_call(bus.get(), "RevertLink", &revert); error != 0) return error;
  int result = sd_bus_message_append(revert.get(), "i", static_cast<int32_t>(ifindex));
  if (result < 0) return -result;
  return call(bus.get(), revert.get());
}

}  // namespace qv::helper::platform::linux_net
