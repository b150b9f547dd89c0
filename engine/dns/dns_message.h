#pragma once
// The subset of DNS messages the engine reads and writes: one question of
// class IN, answers built from the query's own header and question, and the
// address records of a resolver's response. Strict about every length and
// compression pointer: nothing is read past the message and nothing loops.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dns/dns_error.h"
#include "kit/big_endian.h"
#include "kit/expected.h"

namespace qc::dns {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeSVCB = 64;
inline constexpr std::uint16_t kTypeHTTPS = 65;
inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint32_t kFakeAnswerTtl = 60;

struct ParsedQuery {
  std::string name;          // labels joined by ".", ASCII lower-cased, 1 to 253 bytes
  std::uint16_t qtype = 0;
  std::size_t question_end = 0;  // just past QCLASS

  // BadMessage for a short message, a response, a bad or compressed name;
  // UnsupportedMessage for QDCOUNT other than 1 or a class other than IN.
  static Expected<ParsedQuery, DnsError> parse(ByteView message);
};

// Header and question of a response: the query's ID, its opcode and RD, QR
// and RA set, the given rcode, one question copied as the client wrote it.
Bytes response_shell(ByteView query, std::size_t question_end, std::uint8_t answer_count, std::uint8_t rcode);
Bytes empty_response(ByteView query, const ParsedQuery& parsed);
Bytes servfail_response(ByteView query, const ParsedQuery& parsed);
// One A record pointing at the question name, TTL 60.
Bytes fake_response(ByteView query, const ParsedQuery& parsed, const boost::asio::ip::address_v4& address);

struct AddressAnswer {
  boost::asio::ip::address address;
  std::uint32_t ttl = 0;
};

// The A and AAAA records (class IN, right length) of a response, in record
// order; every other record is skipped. BadResponse for any fault.
Expected<std::vector<AddressAnswer>, DnsError> address_answers(ByteView response);

inline std::uint16_t message_id(ByteView message) { return kit::load_be16(message.data()); }
inline void set_message_id(Bytes& message, std::uint16_t id) { kit::store_be16(message.data(), id); }

}  // namespace qc::dns
