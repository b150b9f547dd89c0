// Bootstrap DNS replies from the network: any bytes are judged without a
// fault, and an accepted reply always gives an address of the pass's family.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "prepare/bootstrap_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto query_a = qc::prepare::bootstrap_query(0x4242, "name.example", 1).value();
  static const auto query_aaaa = qc::prepare::bootstrap_query(0x4242, "name.example", 28).value();
  std::vector<std::uint8_t> reply(data, data + size);
  // Half of the inputs start with the query, so the answer section is reached.
  if (size > 0 && (data[0] & 1)) {
    reply.assign(query_a.begin(), query_a.end());
    reply[2] = 0x81;
    reply[3] = 0x80;
    reply.insert(reply.end(), data + 1, data + size);
    if (reply.size() > 7) reply[7] = static_cast<std::uint8_t>(size & 0x07);
  }
  if (auto a = qc::prepare::accepted_address(query_a, reply, 1); a && !a->is_v4()) std::abort();
  if (auto aaaa = qc::prepare::accepted_address(query_aaaa, reply, 28); aaaa && !aaaa->is_v6()) std::abort();
  return 0;
}
