/*
 * Reads and writes the DNS wire format the engine needs. parse takes a query's single question
 * apart, and response_shell rebuilds a reply header and question from the query's own bytes.
 * empty_response, servfail_response and fake_response add their rcode or answer record on top of
 * that shell. address_answers walks a resolver's response, using skip_name to step over possibly
 * compressed names, and collects A and AAAA records.
 */
#include "dns/dns_message.h"

#include "kit/big_endian.h"

namespace qc::dns {
namespace {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kMaxEncodedName = 255;
constexpr std::size_t kMaxNameText = 253;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kMaxResponseQuestions = 16;
constexpr std::size_t kMaxResponseAnswers = 4096;
// Caps the number of labels and pointers followed per name, so a name is walked in a bounded
// number of steps.
constexpr std::size_t kMaxNameLengthBytes = 128;  // labels plus the final zero or pointer


// Skips one name of a response starting at start; returns the offset after it.
// A pointer ends the name and must point before the name's start.
bool skip_name(ByteView m, std::size_t start, std::size_t& after) {
  std::size_t at = start;
  for (std::size_t count = 0; count < kMaxNameLengthBytes; ++count) {
    if (at >= m.size()) return false;
    const std::uint8_t b = m[at];
    if (b == 0) {
      after = at + 1;
      return true;
    }
    if ((b & 0xC0) == 0xC0) {
      if (at + 2 > m.size()) return false;
      const std::size_t target = std::size_t(b & 0x3F) << 8 | m[at + 1];
      // A pointer must lead to an offset before this name's start, so chains of pointers cannot
      // loop.
      if (target >= m.size() || target >= start) return false;
      after = at + 2;
      return true;
    }
    // Prefixes 0x40 and 0x80 are neither labels nor pointers and are rejected.
    if (b >= 0x40) return false;
    const std::size_t end = at + 1 + b;
    // The encoded name may span at most 255 bytes from its start.
    if (end > m.size() || end > start + kMaxEncodedName) return false;
    at = end;
  }
  return false;
}

}  // namespace

Expected<ParsedQuery, DnsError> ParsedQuery::parse(ByteView m) {
  // Byte 2's 0x80 bit is QR; a message already marked as a response is not a query.
  if (m.size() < kHeaderBytes || (m[2] & 0x80)) return unexpected(DnsError::BadMessage);
  if (kit::load_be16(&m[4]) != 1) return unexpected(DnsError::UnsupportedMessage);
  ParsedQuery q;
  std::size_t at = kHeaderBytes;
  for (;;) {
    if (at >= m.size()) return unexpected(DnsError::BadMessage);
    const std::uint8_t length = m[at];
    if (length == 0) {
      ++at;
      break;
    }
    // Also rejects compression pointers (0xC0 and above), which a query's question may not use
    // here.
    if (length >= 64) return unexpected(DnsError::BadMessage);
    if (at + 1 + length > m.size()) return unexpected(DnsError::BadMessage);
    // Counts the label bytes so far plus the final zero byte against the 255-byte limit on an
    // encoded name.
    if (at + 1 + length + 1 - kHeaderBytes > kMaxEncodedName) return unexpected(DnsError::BadMessage);
    if (!q.name.empty() || at != kHeaderBytes) q.name.push_back('.');
    for (std::size_t i = at + 1; i < at + 1 + length; ++i) {
      std::uint8_t c = m[i];
      if (c >= 0x80) return unexpected(DnsError::BadMessage);
      if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
      q.name.push_back(static_cast<char>(c));
    }
    at += 1 + length;
  }
  // A bare zero byte (the root name) yields an empty name and is rejected.
  if (q.name.empty() || q.name.size() > kMaxNameText) return unexpected(DnsError::BadMessage);
  if (at + 4 > m.size()) return unexpected(DnsError::BadMessage);
  q.qtype = kit::load_be16(&m[at]);
  if (kit::load_be16(&m[at + 2]) != kClassIn) return unexpected(DnsError::UnsupportedMessage);
  q.question_end = at + 4;
  return q;
}

Bytes response_shell(ByteView query, std::size_t question_end, std::uint8_t answer_count, std::uint8_t rcode) {
  Bytes out;
  out.reserve(question_end + 16);
  out.push_back(query[0]);
  out.push_back(query[1]);
  // Keeps the opcode and RD bits of the query (mask 0x79) and sets QR.
  out.push_back(static_cast<std::uint8_t>((query[2] & 0x79) | 0x80));
  // Sets RA and puts the rcode in the low four bits.
  out.push_back(static_cast<std::uint8_t>(0x80 | (rcode & 0x0F)));
  // QDCOUNT is 1 and ANCOUNT is answer_count, both big-endian; the authority and additional counts
  // are zero.
  const std::uint8_t counts[8] = {0, 1, 0, answer_count, 0, 0, 0, 0};
  out.insert(out.end(), counts, counts + 8);
  // The question is copied byte for byte, so the client's original letter case is echoed back.
  out.insert(out.end(), query.begin() + kHeaderBytes, query.begin() + static_cast<std::ptrdiff_t>(question_end));
  return out;
}

Bytes empty_response(ByteView query, const ParsedQuery& parsed) {
  return response_shell(query, parsed.question_end, 0, kRcodeNoError);
}

Bytes servfail_response(ByteView query, const ParsedQuery& parsed) {
  return response_shell(query, parsed.question_end, 0, kRcodeServFail);
}

Bytes fake_response(ByteView query, const ParsedQuery& parsed, const boost::asio::ip::address_v4& address) {
  Bytes out = response_shell(query, parsed.question_end, 1, kRcodeNoError);
  const auto a = address.to_bytes();
  // 0xC0 0x0C is a compression pointer to offset 12, the question name; type A, class IN, a 32-bit
  // TTL, then RDLENGTH 4 and the address.
  const std::uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, kFakeAnswerTtl, 0, 4, a[0], a[1], a[2], a[3]};
  out.insert(out.end(), record, record + sizeof record);
  return out;
}

Expected<std::vector<AddressAnswer>, DnsError> address_answers(ByteView m) {
  const auto fail = unexpected(DnsError::BadResponse);
  if (m.size() < kHeaderBytes || !(m[2] & 0x80)) return fail;
  const std::size_t questions = kit::load_be16(&m[4]);
  const std::size_t answers = kit::load_be16(&m[6]);
  // Caps the counts, so a forged header cannot make the loops below run thousands of times beyond
  // these limits.
  if (questions > kMaxResponseQuestions || answers > kMaxResponseAnswers) return fail;
  std::size_t at = kHeaderBytes;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!skip_name(m, at, at) || at + 4 > m.size()) return fail;
    at += 4;
  }
  std::vector<AddressAnswer> out;
  for (std::size_t i = 0; i < answers; ++i) {
    // Each record has 10 fixed bytes after its name: type, class, TTL and RDLENGTH.
    if (!skip_name(m, at, at) || at + 10 > m.size()) return fail;
    const std::uint16_t type = kit::load_be16(&m[at]);
    const std::uint16_t klass = kit::load_be16(&m[at + 2]);
    const std::uint32_t ttl = kit::load_be32(&m[at + 4]);
    const std::size_t length = kit::load_be16(&m[at + 8]);
    at += 10;
    if (at + length > m.size()) return fail;
    if (klass == kClassIn && type == kTypeA && length == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(at), 4, b.begin());
      out.push_back({boost::asio::ip::address_v4(b), ttl});
    } else if (klass == kClassIn && type == kTypeAAAA && length == 16) {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(at), 16, b.begin());
      out.push_back({boost::asio::ip::address_v6(b), ttl});
    }
    // Data of every record is skipped by its RDLENGTH, whatever its type; authority and additional
    // sections are never read.
    at += length;
  }
  return out;
}

}  // namespace qc::dns
