// Arbitrary bytes as a DNS question and as a resolver response: a typed
// error or a result, never a crash, a loop or a read past the message.

#include <cstddef>
#include <cstdint>

#include "dns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qc::dns::ByteView message(data, size);
  auto parsed = qc::dns::ParsedQuery::parse(message);
  if (parsed) {
    (void)qc::dns::empty_response(message, *parsed);
    (void)qc::dns::fake_response(message, *parsed, boost::asio::ip::address_v4(0xC6120001));
  }
  (void)qc::dns::address_answers(message);
  return 0;
}
