// Arbitrary bytes into the rule pack reader: a typed error or a pack, never a
// crash or an unbounded allocation. The input is tried as a whole file and,
// sealed with its own digest, as a body, so mutations reach past the checksum.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rulepack/fst_map.h"
#include "rulepack/lookups.h"
#include "rulepack/rule_pack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qc::rulepack::RulePack;
  (void)RulePack::from_bytes(std::vector<std::uint8_t>(data, data + size));

  std::vector<std::uint8_t> sealed(data, data + size);
  sealed.resize(size + 32);
  unsigned int length = 0;
  EVP_Digest(data, size, sealed.data() + size, &length, EVP_sha256(), nullptr);
  auto pack = RulePack::from_bytes(std::move(sealed));
  if (pack) {
    const std::string_view name(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
    (void)qc::rulepack::match_domain(**pack, name);
    (void)qc::rulepack::match_ip(**pack, std::array<std::uint8_t, 4>{10, 1, 2, 3});
  }

  // The input as one map on its own.
  auto map = qc::rulepack::FstMap::validated(std::vector<std::uint8_t>(data, data + size));
  if (map) (void)map->get(std::string_view("example.com"));
  return 0;
}
