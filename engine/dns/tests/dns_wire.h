#pragma once
// Builds DNS messages for the tests byte by byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qc::dns::test {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// Labels of a dotted name, each with its length byte, then the zero byte.
inline void put_name(Bytes& b, std::string_view name) {
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  b.push_back(0);
}

inline Bytes header(std::uint16_t id, std::uint8_t flags2, std::uint8_t flags3, std::uint16_t qd, std::uint16_t an,
                    std::uint16_t ns = 0, std::uint16_t ar = 0) {
  Bytes b;
  put16(b, id);
  b.push_back(flags2);
  b.push_back(flags3);
  put16(b, qd);
  put16(b, an);
  put16(b, ns);
  put16(b, ar);
  return b;
}

// A standard recursive query with one question.
inline Bytes query(std::string_view name, std::uint16_t qtype, std::uint16_t id = 0x1234, std::uint16_t qclass = 1) {
  Bytes b = header(id, 0x01, 0x00, 1, 0);
  put_name(b, name);
  put16(b, qtype);
  put16(b, qclass);
  return b;
}

// The same query with an EDNS OPT record (ARCOUNT 1).
inline Bytes query_with_opt(std::string_view name, std::uint16_t qtype, std::uint16_t id = 0x1234) {
  Bytes b = query(name, qtype, id);
  b[11] = 1;
  const std::uint8_t opt[] = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
  b.insert(b.end(), opt, opt + sizeof opt);
  return b;
}

inline void put_record(Bytes& b, std::uint16_t type, std::uint32_t ttl, const Bytes& data, std::uint16_t klass = 1) {
  b.push_back(0xC0);
  b.push_back(0x0C);
  put16(b, type);
  put16(b, klass);
  put32(b, ttl);
  put16(b, static_cast<std::uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}

}  // namespace qc::dns::test
