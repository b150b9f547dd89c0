#include "rulepack/fst_map.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "rulepack/crc32c.h"
#include "rulepack/rule_pack.h"
#include "rulepack/tests/test_files.h"

namespace qc::rulepack {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A map from node bytes (placed at offset 16): header, nodes, key count, root, checksum.
Bytes make_map(const Bytes& nodes, std::uint64_t root, std::uint64_t version = 3, std::uint64_t type = 0) {
  Bytes out;
  put_le(out, version, 8);
  put_le(out, type, 8);
  out.insert(out.end(), nodes.begin(), nodes.end());
  put_le(out, 0, 8);
  put_le(out, root, 8);
  put_le(out, masked_crc32c(out), 4);
  return out;
}

Bytes rooted(const Bytes& nodes) { return make_map(nodes, 16 + nodes.size() - 1); }

bool valid(const Bytes& map) { return FstMap::validated(map).has_value(); }

TEST(Crc32c, KnownVector) {
  const std::string text = "123456789";
  EXPECT_EQ(crc32c(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), 0xE3069283u);
}

TEST(FstMap, ExampleMapsReadBack) {
  // Root 0: only the empty key, value 0.
  const Bytes empty_key = make_map({}, 0);
  ASSERT_EQ(empty_key.size(), 36u);
  auto m = FstMap::validated(empty_key);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get(""), 0u);
  EXPECT_FALSE(m->get("a"));

  // No keys: one node of three zero bytes at 16..18.
  const Bytes no_keys = rooted({0, 0, 0});
  ASSERT_EQ(no_keys.size(), 39u);
  m = FstMap::validated(no_keys);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->root(), 18u);
  EXPECT_FALSE(m->get(""));
  EXPECT_FALSE(m->get("a"));

  // "a" -> 5: output 5, delta 0, pack sizes 0x11, one transition with code 5.
  const Bytes one_key = rooted({5, 0, 0x11, 0x85});
  ASSERT_EQ(one_key.size(), 40u);
  m = FstMap::validated(one_key);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->root(), 19u);
  EXPECT_EQ(m->get("a"), 5u);
  EXPECT_FALSE(m->get(""));
  EXPECT_FALSE(m->get("b"));
  EXPECT_FALSE(m->get("aa"));
}

TEST(FstMap, DamagedMapsFail) {
  const Bytes one_key = rooted({5, 0, 0x11, 0x85});
  Bytes flipped_version = one_key;
  struct Case {
    const char* name;
    Bytes map;
  };
  std::vector<Case> cases = {
      {"35 bytes", Bytes(35, 0)},
      {"version 2", make_map({5, 0, 0x11, 0x85}, 19, 2)},
      {"version 4", make_map({5, 0, 0x11, 0x85}, 19, 4)},
      {"map type 1", make_map({5, 0, 0x11, 0x85}, 19, 3, 1)},
      {"root not N-21", make_map({5, 0, 0x11, 0x85}, 18)},
      {"root 0 with nodes", make_map({5, 0, 0x11, 0x85}, 0)},
      {"next node at 16", rooted({0xC5})},
      {"pack sizes 0x90", rooted({5, 0, 0x90, 0x85})},
      {"pack sizes 0x09", rooted({5, 0, 0x09, 0x85})},
      {"transition without delta width", rooted({5, 0x01, 0x85})},
      // Delta 14 from start 16 lands on offset 2, inside the header.
      {"target inside header", rooted({5, 14, 0x11, 0x85})},
      {"delta past start", rooted({5, 17, 0x11, 0x85})},
      {"extra zero byte in front", rooted({0, 5, 0, 0x11, 0x85})},
      // Two transitions with inputs b then a (stored reversed: a first, b second).
      {"inputs descending", rooted({0, 0, 0, 0, 'a', 'b', 0x11, 0x02})},
      {"inputs equal", rooted({0, 0, 0, 0, 'a', 'a', 0x11, 0x02})},
  };
  for (const Case& c : cases) EXPECT_FALSE(valid(c.map)) << c.name;
  // Sanity: the valid form of the two-transition node passes.
  EXPECT_TRUE(valid(rooted({0, 0, 0, 0, 'b', 'a', 0x11, 0x02})));
  // Any flipped bit before the checksum fails.
  for (std::size_t i = 0; i + 4 < one_key.size(); ++i) {
    Bytes damaged = one_key;
    damaged[i] ^= 0x10;
    EXPECT_FALSE(valid(damaged)) << "bit flipped at " << i;
  }
}

// A node with n transitions, inputs 1..n (delta 0, output 0) and an index.
Bytes indexed_node(unsigned n, int bad_entry, int bad_value) {
  Bytes node;
  for (unsigned i = 0; i < n; ++i) node.push_back(0);  // deltas (tsize 1)
  for (unsigned i = n; i-- > 0;) node.push_back(static_cast<std::uint8_t>(i + 1));  // inputs, reversed
  Bytes index(256, 255);
  for (unsigned i = 0; i < n; ++i) index[i + 1] = static_cast<std::uint8_t>(i);
  if (bad_entry >= 0) index[static_cast<std::size_t>(bad_entry)] = static_cast<std::uint8_t>(bad_value);
  node.insert(node.end(), index.begin(), index.end());
  node.push_back(0x10);
  node.push_back(static_cast<std::uint8_t>(n));
  return node;
}

TEST(FstMap, IndexedNodes) {
  auto good = FstMap::validated(rooted(indexed_node(40, -1, 0)));
  ASSERT_TRUE(good);
  const std::uint8_t key[] = {7};
  EXPECT_EQ(good->get(std::span(key)), 0u);
  const std::uint8_t absent[] = {41};
  EXPECT_FALSE(good->get(std::span(absent)));
  EXPECT_FALSE(valid(rooted(indexed_node(40, 5, 7)))) << "index names a transition with another input";
  EXPECT_FALSE(valid(rooted(indexed_node(40, 5, 255)))) << "index leaves out an input";
}

TEST(FstMap, PathSumMustFitIn64Bits) {
  // Node A at 16..26: one transition 'a', output o (8 bytes), to the empty final node.
  // Root at 27..37: one transition 'b' (code 26), output 2^63, delta 1 to A.
  auto map_with = [](std::uint64_t a_output) {
    Bytes nodes;
    put_le(nodes, a_output, 8);
    nodes.insert(nodes.end(), {0x00, 0x18, 0x85});
    put_le(nodes, std::uint64_t(1) << 63, 8);
    nodes.insert(nodes.end(), {0x01, 0x18, 0x9A});
    return rooted(nodes);
  };
  auto ok = FstMap::validated(map_with((std::uint64_t(1) << 63) - 1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get("ba"), UINT64_MAX);
  EXPECT_FALSE(valid(map_with(std::uint64_t(1) << 63)));
}

TEST(FstMap, NodeLimit) {
  // One transition 't' to the empty final node, then k "next" nodes: 1 + k nodes.
  auto chain = [](std::size_t k) {
    Bytes nodes = {0x00, 0x10, 0x81};
    nodes.resize(3 + k, 0xC1);
    return rooted(nodes);
  };
  auto at_limit = FstMap::validated(chain(FstMap::kMaxNodes - 1));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->get(std::string(FstMap::kMaxNodes, 't')), 0u);
  EXPECT_FALSE(valid(chain(FstMap::kMaxNodes)));
}

TEST(FstMap, WriterMapsReadBackExactly) {
  // The fixture writer built this map from the keys in fst-keys.txt.
  auto pack = RulePack::from_bytes(test::fixture("fst-keys"));
  ASSERT_TRUE(pack);
  std::ifstream in(test::fixture_path("fst-keys.txt"));
  std::string line;
  std::map<Bytes, std::uint64_t> keys;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    const std::string hex = line.substr(0, tab);
    Bytes key;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      key.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    keys[key] = std::stoull(line.substr(tab + 1));
  }
  ASSERT_GT(keys.size(), 3000u);
  EXPECT_EQ((*pack)->exact_domains.key_count(), keys.size());
  for (const auto& [key, value] : keys) {
    ASSERT_EQ((*pack)->exact_domains.get(std::span(key)), value);
    for (const std::uint8_t extra : {std::uint8_t('~'), std::uint8_t('a'), std::uint8_t(0)}) {
      Bytes longer = key;
      longer.push_back(extra);
      if (!keys.contains(longer)) {
        EXPECT_FALSE((*pack)->exact_domains.get(std::span(longer)));
      }
    }
    const Bytes shorter(key.begin(), key.end() - 1);
    if (!keys.contains(shorter)) {
      EXPECT_FALSE((*pack)->exact_domains.get(std::span(shorter)));
    }
  }
}

}  // namespace
}  // namespace qc::rulepack
