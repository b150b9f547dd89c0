/*
 * Parses, formats and hashes Host values, which hold an IPv4 address, a lower-cased domain or an
 * IPv6 address in a three-way variant. Host::parse trims Unicode space, strips one enclosing pair
 * of square brackets for the literal attempts, then tries IPv4, then IPv6, then the domain check.
 * The Cursor readers do the literal parsing, each either consuming what it read or restoring the
 * position. format_ipv4 and format_ipv6 give the text that to_string and debug_string build on,
 * with IPv6 in compressed lowercase form that parse reads back.
 */
#include "contract/host.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "kit/big_endian.h"
#include "kit/unicode_space.h"

namespace qc::contract {
namespace {

// A cursor over a literal; every reader either consumes what it read or
// leaves the position where it was.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos == text.size(); }
  bool take(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }

  // Decimal octet: 1 to 3 digits, no leading zero, at most 255.
  std::optional<std::uint8_t> decimal_octet() {
    std::size_t start = pos;
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && digits < 3 && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + unsigned(text[pos] - '0');
      ++pos;
      ++digits;
    }
    // Rejects leading zeros ("01" fails, "0" passes) and values over 255 ("256" fails). Reading
    // stops after three digits, so "1234" yields 123 and leaves "4", which the caller then
    // rejects.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) {
      pos = start;
      return std::nullopt;
    }
    return std::uint8_t(value);
  }

  // Hex group: 1 to 4 hex digits.
  std::optional<std::uint16_t> hex_group() {
    std::size_t start = pos;
    unsigned value = 0;
    std::size_t digits = 0;
    // Stops after four digits, so "12345" reads 0x1234 and leaves "5" behind.
    while (pos < text.size() && digits < 4) {
      char c = text[pos];
      unsigned d;
      if (c >= '0' && c <= '9') d = unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
      else break;
      value = value * 16 + d;
      ++pos;
      ++digits;
    }
    if (digits == 0) {
      pos = start;
      return std::nullopt;
    }
    return std::uint16_t(value);
  }

  std::optional<Host::Ipv4Bytes> ipv4() {
    std::size_t start = pos;
    Host::Ipv4Bytes out{};
    for (std::size_t i = 0; i < 4; ++i) {
      // A missing dot or a bad octet restores the position to where the address began.
      if (i > 0 && !take('.')) {
        pos = start;
        return std::nullopt;
      }
      auto octet = decimal_octet();
      if (!octet) {
        pos = start;
        return std::nullopt;
      }
      out[i] = *octet;
    }
    return out;
  }

  // Reads up to groups.size() groups, ":"-separated; an IPv4 tail may take
  // the last two places. Returns the count and whether a tail was read.
  std::pair<std::size_t, bool> groups(std::uint16_t* groups, std::size_t limit) {
    for (std::size_t i = 0; i < limit; ++i) {
      if (i + 1 < limit) {
        std::size_t start = pos;
        // The first group takes no leading colon; later ones need one.
        if (i == 0 || take(':')) {
          if (auto v4 = ipv4()) {
            groups[i] = kit::load_be16(v4->data());
            groups[i + 1] = kit::load_be16(v4->data() + 2);
            return {i + 2, true};
          }
        }
        pos = start;
      }
      std::size_t start = pos;
      std::optional<std::uint16_t> group;
      if (i == 0 || take(':')) group = hex_group();
      if (!group) {
        // The position goes back to before the colon, so a following "::" is still there for
        // ipv6() to find.
        pos = start;
        return {i, false};
      }
      groups[i] = *group;
    }
    return {limit, false};
  }

  std::optional<Host::Ipv6Bytes> ipv6() {
    std::uint16_t head[8] = {};
    auto [head_size, head_v4] = groups(head, 8);
    // Fewer than eight groups requires "::". Example "1::2": the head reads 1, "::" is taken, and
    // the tail limit is 8 - 2 = 6; 2 is read and placed in the last group.
    if (head_size < 8) {
      // A dotted tail is only allowed at the very end, and "::" must stand for
      // at least one group.
      if (head_v4 || !take(':') || !take(':')) return std::nullopt;
      std::uint16_t tail[7] = {};
      // The limit leaves room for at least one zero group: "::1" allows up to seven tail groups.
      auto [tail_size, tail_v4] = groups(tail, 8 - (head_size + 1));
      (void)tail_v4;
      // The tail is right-aligned, and the groups between keep the zeros head started with.
      std::copy(tail, tail + tail_size, head + (8 - tail_size));
    }
    Host::Ipv6Bytes out{};
    for (std::size_t i = 0; i < 8; ++i) kit::store_be16(&out[2 * i], head[i]);
    return out;
  }
};

bool is_valid_domain(std::string_view name) {
  // Checks only length (at most 253) and characters; labels and dots are not checked.
  if (name.empty() || name.size() > 253) return false;
  for (unsigned char c : name) {
    if (c >= 0x80 || c < 0x20 || c == 0x7F) return false;
    switch (c) {
      case ' ': case '#': case '/': case ':': case '?': case '@': case '[': case ']':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<Host::Ipv4Bytes> parse_ipv4_literal(std::string_view text) noexcept {
  Cursor cursor{text};
  auto result = cursor.ipv4();
  if (!result || !cursor.at_end()) return std::nullopt;
  return result;
}

std::optional<Host::Ipv6Bytes> parse_ipv6_literal(std::string_view text) noexcept {
  Cursor cursor{text};
  auto result = cursor.ipv6();
  if (!result || !cursor.at_end()) return std::nullopt;
  return result;
}

std::string format_ipv4(const Host::Ipv4Bytes& o) {
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
         std::to_string(o[3]);
}

std::string format_ipv6(const Host::Ipv6Bytes& o) {
  std::uint16_t g[8];
  for (std::size_t i = 0; i < 8; ++i) g[i] = kit::load_be16(&o[2 * i]);
  // Addresses of the form 0:0:0:0:0:ffff:x:y are printed with a dotted IPv4 tail.
  bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
  if (mapped) return "::ffff:" + format_ipv4({o[12], o[13], o[14], o[15]});
  // Longest run of two or more zero groups, the first one on a tie.
  std::size_t best_start = 8, best_len = 0;
  // Strict ">" keeps the first run on a tie. Example 1:0:0:2:0:0:0:3 picks the run of three at
  // index 4 and prints "1:0:0:2::3".
  for (std::size_t i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is not compressed and prints as "0".
  if (best_len < 2) best_start = 8;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8;) {
    if (i == best_start) {
      out += "::";
      i += best_len;
      continue;
    }
    // A colon is added unless the text is empty or already ends in one, as after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[4];
    std::size_t n = 0;
    bool started = false;
    // Leading zero nibbles are skipped, but the last nibble is always written: 0x00a0 gives "a0"
    // and 0 gives "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (g[i] >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        buf[n++] = kHex[d];
        started = true;
      }
    }
    out.append(buf, n);
    ++i;
  }
  return out;
}

Expected<Host, NetworkContractError> Host::parse(std::string_view text) {
  std::string_view rest = kit::trim_unicode_space(text);
  if (rest.empty()) return unexpected(NetworkContractError::InvalidHost);
  std::string_view candidate = rest;
  if (rest.size() > 1 && rest.front() == '[' && rest.back() == ']') {
    candidate = rest.substr(1, rest.size() - 2);
  }
  if (auto v4 = parse_ipv4_literal(candidate)) return Host::ipv4(*v4);
  if (auto v6 = parse_ipv6_literal(candidate)) return Host::ipv6(*v6);
  if (!is_valid_domain(rest)) return unexpected(NetworkContractError::InvalidHost);
  std::string name(rest);
  // Only ASCII letters need lower-casing, since bytes of 0x80 and above were already rejected.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return Host(std::variant<Ipv4Bytes, std::string, Ipv6Bytes>(std::in_place_index<1>, std::move(name)));
}

Host Host::ipv4(Ipv4Bytes octets) noexcept {
  return Host(std::variant<Ipv4Bytes, std::string, Ipv6Bytes>(std::in_place_index<0>, octets));
}

Host Host::ipv6(Ipv6Bytes octets) noexcept {
  return Host(std::variant<Ipv4Bytes, std::string, Ipv6Bytes>(std::in_place_index<2>, octets));
}

Host Host::from_address(const boost::asio::ip::address& address) {
  // An IPv6 address stays IPv6 even when it is IPv4-mapped.
  if (address.is_v4()) return Host::ipv4(address.to_v4().to_bytes());
  return Host::ipv6(address.to_v6().to_bytes());
}

std::optional<boost::asio::ip::address> Host::ip_address() const {
  switch (kind()) {
    case Kind::Ipv4: return boost::asio::ip::address(boost::asio::ip::address_v4(ipv4_octets()));
    case Kind::Ipv6: return boost::asio::ip::address(boost::asio::ip::address_v6(ipv6_octets()));
    case Kind::Domain: break;
  }
  return std::nullopt;
}

std::string Host::to_string() const {
  switch (kind()) {
    case Kind::Ipv4: return format_ipv4(ipv4_octets());
    case Kind::Domain: return domain();
    // The display form brackets IPv6, so the ":port" that Destination appends stays unambiguous;
    // the debug form leaves them out.
    case Kind::Ipv6: return "[" + format_ipv6(ipv6_octets()) + "]";
  }
  return {};
}

std::string Host::debug_string() const {
  switch (kind()) {
    case Kind::Ipv4: return format_ipv4(ipv4_octets());
    case Kind::Ipv6: return format_ipv6(ipv6_octets());
    case Kind::Domain: {
      std::string out = "\"";
      for (char c : domain()) {
        // Quotes and backslashes are escaped inside the quoted debug form.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\"";
    }
  }
  return {};
}

std::size_t Host::hash() const noexcept {
  // The variant index seeds the hash, so the same bytes under different kinds usually hash
  // differently; IPv4, at index 0, gets a seed of 0.
  std::size_t seed = std::size_t(value_.index()) * 0x9E3779B97F4A7C15ull;
  std::string_view bytes;
  switch (kind()) {
    case Kind::Ipv4:
      bytes = {reinterpret_cast<const char*>(ipv4_octets().data()), 4};
      break;
    case Kind::Domain:
      bytes = domain();
      break;
    case Kind::Ipv6:
      bytes = {reinterpret_cast<const char*>(ipv6_octets().data()), 16};
      break;
  }
  return seed ^ std::hash<std::string_view>{}(bytes);
}

std::ostream& operator<<(std::ostream& out, const Host& host) { return out << host.to_string(); }

}  // namespace qc::contract
