/*
 * Reads a byte-packed finite-state transducer and maps a key to a 64-bit value by summing
 * transition outputs along the key's path. Each node lies below its state byte: the byte at the
 * node's highest address picks the kind, and the widths, inputs, target deltas and outputs sit at
 * lower addresses. A target address is the node's start minus a delta. validated() checks the
 * 16-byte header, the 20-byte trailer and the checksum. It then walks the node chain down from the
 * root with decode_checked and replays the chain upward, proving that every target is an earlier
 * node and every path sum fits in 64 bits. get() can then decode with decode_trusted and no bounds
 * tests.
 */
#include "rulepack/fst_map.h"

#include <algorithm>

#include "rulepack/crc32c.h"

namespace qc::rulepack {
namespace {

// Input codes 1 to 63 index this table. Code 0 means the input byte is stored just below the state
// byte instead.
constexpr std::string_view kCommonInputs =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(kCommonInputs.size() == 63);

// Offsets below 16 belong to the header. Address 0 serves as "no node": a transition there ends
// the key.
constexpr std::size_t kNodesStart = 16;

std::uint64_t read_le(const std::uint8_t* p, unsigned width) noexcept {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

enum class Kind : std::uint8_t { Next, One, Many };

// One decoded node. Offsets index the map's bytes.
struct Node {
  Kind kind = Kind::Many;
  // Lowest offset the node occupies. In a valid map the previous node's state byte is at start -
  // 1.
  std::size_t start = 0;
  bool final = false;
  std::uint64_t final_output = 0;
  unsigned n = 0;
  // tsize and osize are byte widths, 0 to 8, of each target delta and each output, taken from the
  // high and low nibble of the pack byte.
  unsigned tsize = 0;
  unsigned osize = 0;
  std::size_t q = 0;      // Many: first input byte; One/Next: unused
  bool indexed = false;   // Many with n > 32
  std::uint8_t input = 0; // One/Next: the single input
  std::uint64_t output = 0;
  // Absolute address of the next node, or 0 when the delta is 0.
  std::uint64_t target = 0;
};

std::uint8_t decode_input(const std::uint8_t* b, std::size_t a, unsigned code) noexcept {
  return code == 0 ? b[a - 1] : static_cast<std::uint8_t>(kCommonInputs[code - 1]);
}

// Decodes the node whose state byte is at a, without checks: only for maps that
// passed validation (every read below was proven in range there).
Node decode_trusted(const std::uint8_t* b, std::size_t a) noexcept {
  Node node;
  const std::uint8_t s = b[a];
  const unsigned code = s & 0x3F;
  if (s >= 0xC0) {
    // A Next node carries no pack byte, output or delta. Its single transition goes to the node
    // directly below it, at start - 1.
    node.kind = Kind::Next;
    node.input = decode_input(b, a, code);
    node.start = code == 0 ? a - 1 : a;
    node.n = 1;
    node.target = node.start - 1;
    return node;
  }
  const bool extra = code == 0;
  const std::size_t p = a - 1 - (extra ? 1 : 0);
  node.tsize = b[p] >> 4;
  node.osize = b[p] & 0x0F;
  if (s >= 0x80) {
    node.kind = Kind::One;
    node.n = 1;
    node.input = decode_input(b, a, code);
    const std::uint64_t delta = read_le(b + p - node.tsize, node.tsize);
    node.start = p - node.tsize - node.osize;
    node.output = read_le(b + node.start, node.osize);
    node.target = delta == 0 ? 0 : node.start - delta;
    return node;
  }
  node.kind = Kind::Many;
  node.final = (s & 0x40) != 0;
  if (code != 0) {
    node.n = code;
  } else {
    // With code 0 the count byte sits below the state byte. A stored 1 stands for 256 transitions.
    node.n = b[a - 1] == 1 ? 256 : b[a - 1];
  }
  node.indexed = node.n > 32;
  // Example: a=100, code 3, tsize 2, osize 1, final. Then p=99, q=96, the deltas start at 90, the
  // outputs at 87, and start is 86.
  node.q = p - node.n - (node.indexed ? 256 : 0);
  const std::size_t deltas = node.q - std::size_t(node.n) * node.tsize;
  const std::size_t outputs = deltas - std::size_t(node.n) * node.osize;
  node.start = outputs - (node.final ? node.osize : 0);
  if (node.final) node.final_output = read_le(b + node.start, node.osize);
  return node;
}

std::uint8_t many_input(const std::uint8_t* b, const Node& node, unsigned i) noexcept {
  // Inputs are stored in reverse, so transition i is read from the top of the input block down.
  return b[node.q + node.n - 1 - i];
}
std::uint64_t many_delta(const std::uint8_t* b, const Node& node, unsigned i) noexcept {
  return read_le(b + node.q - std::size_t(i + 1) * node.tsize, node.tsize);
}
std::uint64_t many_output(const std::uint8_t* b, const Node& node, unsigned i) noexcept {
  const std::size_t deltas = node.q - std::size_t(node.n) * node.tsize;
  return read_le(b + deltas - std::size_t(i + 1) * node.osize, node.osize);
}

// The transition number of input byte in a Many node, or n when there is none.
unsigned many_find(const std::uint8_t* b, const Node& node, std::uint8_t input) noexcept {
  if (node.indexed) {
    // Indexed nodes keep a 256-entry table just above the inputs, giving a transition number per
    // byte value. Any entry of n or more means the byte is absent.
    const unsigned i = b[node.q + node.n + input];
    return i < node.n ? i : node.n;
  }
  // With 32 transitions or fewer, a linear scan finds the byte.
  for (unsigned i = 0; i < node.n; ++i)
    if (many_input(b, node, i) == input) return i;
  return node.n;
}

// Stage 2 for one node: decode with every bound tested. Fails when any read or
// subtraction would leave the node region or underflow.
bool decode_checked(const std::uint8_t* b, std::size_t a, Node& node) noexcept {
  const std::uint8_t s = b[a];
  const unsigned code = s & 0x3F;
  if (s >= 0xC0) {
    const std::size_t start = code == 0 ? a - 1 : a;  // a >= 16
    // Requiring start >= 17 makes the implied target start - 1 land on offset 16 or above.
    if (start < kNodesStart + 1) return false;
    node = decode_trusted(b, a);
    return true;
  }
  const bool extra = code == 0;
  unsigned n;
  if (s >= 0x80) {
    n = 1;
  } else if (code != 0) {
    n = code;
  } else {
    // The count byte would be at offset 15, inside the header.
    if (a == kNodesStart) return false;
    n = b[a - 1] == 1 ? 256 : b[a - 1];
  }
  if (a < 1 + (extra ? 1u : 0u)) return false;
  const std::size_t p = a - 1 - (extra ? 1 : 0);
  if (p < kNodesStart) return false;
  const std::uint8_t pack = b[p];
  // A pack byte above 0x8F has a delta width over 8. An output width over 8 is refused too, since
  // read_le builds at most 64 bits.
  if (pack > 0x8F || (pack & 0x0F) > 8) return false;
  const unsigned tsize = pack >> 4;
  const unsigned osize = pack & 0x0F;
  // A node with transitions needs a nonzero delta width. A Many node whose count byte is 0 has no
  // transitions and may have width 0.
  if (n >= 1 && tsize == 0) return false;
  std::size_t start;
  if (s >= 0x80) {
    const std::size_t need = std::size_t(tsize) + osize;
    if (p < need || p - need < kNodesStart) return false;
    start = p - need;
  } else {
    const bool final = (s & 0x40) != 0;
    const std::size_t inputs = std::size_t(n) + (n > 32 ? 256 : 0);
    if (p < inputs || p - inputs < kNodesStart) return false;
    const std::size_t q = p - inputs;
    const std::size_t dl = std::size_t(n) * tsize;
    if (q < dl || q - dl < kNodesStart) return false;
    const std::size_t ol = std::size_t(n) * osize + (final ? osize : 0);
    if (q - dl < ol || q - dl - ol < kNodesStart) return false;
    start = q - dl - ol;
  }
  node = decode_trusted(b, a);
  if (node.start != start) return false;  // cannot happen; keeps decode in step
  // Target deltas: 0, or a landing on address 0 or on an offset inside the nodes.
  auto delta_ok = [&](std::uint64_t d) { return d == 0 || (d <= start && (start - d == 0 || start - d >= kNodesStart)); };
  if (node.kind == Kind::One) {
    if (!delta_ok(read_le(b + p - tsize, tsize))) return false;
  } else {
    for (unsigned i = 0; i < n; ++i)
      if (!delta_ok(many_delta(b, node, i))) return false;
  }
  return true;
}

}  // namespace

Expected<FstMap, RulePackError> FstMap::validated(std::vector<std::uint8_t> bytes) {
  const auto fail = [&bytes]() {
    // Swapping with an empty vector frees the buffer itself, so a refused map holds no memory.
    std::vector<std::uint8_t>().swap(bytes);
    return unexpected(RulePackError::Malformed);
  };
  const std::size_t n_bytes = bytes.size();
  // Stage 1: frame.
  if (n_bytes < 36) return fail();
  const std::uint8_t* b = bytes.data();
  if (read_le(b, 8) != 3 || read_le(b + 8, 8) != 0) return fail();
  const std::uint64_t key_count = read_le(b + n_bytes - 20, 8);
  const std::uint64_t root = read_le(b + n_bytes - 12, 8);
  const std::uint32_t checksum = static_cast<std::uint32_t>(read_le(b + n_bytes - 4, 4));
  // A non-empty map's root must be the state byte just before the trailer. An empty map must be
  // exactly 36 bytes.
  if (root == 0 ? n_bytes != 36 : root != n_bytes - 21) return fail();
  // The checksum covers every byte except the 4 that store it.
  if (masked_crc32c(std::span(b, n_bytes - 4)) != checksum) return fail();

  if (root != 0) {
    // Stage 2: structure, backwards from the root along an unbroken chain.
    std::vector<std::uint32_t> addresses;
    // The cap also bounds the reservation, so a huge input cannot force a huge allocation.
    addresses.reserve(std::min<std::size_t>(n_bytes, kMaxNodes));
    std::size_t a = root;
    for (;;) {
      if (a < kNodesStart || a >= n_bytes) return fail();
      Node node;
      if (!decode_checked(b, a, node)) return fail();
      if (a > 0xFFFFFFFFu) return fail();
      addresses.push_back(static_cast<std::uint32_t>(a));
      // Stopping only when a node starts exactly at offset 16 proves the nodes tile the region
      // with no gaps or overlap.
      if (node.start == kNodesStart) break;
      if (addresses.size() >= kMaxNodes) return fail();
      // Each start is at least 16 and strictly below a, so the walk moves downward and ends.
      a = node.start - 1;
    }
    // Stage 3: meaning, forwards; every target is an earlier node and every
    // path sum fits in 64 bits.
    std::reverse(addresses.begin(), addresses.end());
    // max_sum[k] is the largest output sum on any path from node k to an end. A lookup's running
    // sum therefore never exceeds the root's value.
    std::vector<std::uint64_t> max_sum(addresses.size());
    for (std::size_t k = 0; k < addresses.size(); ++k) {
      const Node node = decode_trusted(b, addresses[k]);
      std::uint64_t m = node.final ? node.final_output : 0;
      auto follow = [&](std::uint64_t target, std::uint64_t output) {
        std::uint64_t base = 0;
        if (target != 0) {
          if (target > 0xFFFFFFFFu) return false;
          const auto first = addresses.begin();
          const auto last = addresses.begin() + static_cast<std::ptrdiff_t>(k);
          // Searching only addresses[0..k) requires that each target is a node at a lower address,
          // which rules out cycles in get().
          const auto it = std::lower_bound(first, last, static_cast<std::uint32_t>(target));
          if (it == last || *it != target) return false;
          base = max_sum[static_cast<std::size_t>(it - first)];
        }
        if (output > UINT64_MAX - base) return false;
        m = std::max(m, base + output);
        return true;
      };
      if (node.kind != Kind::Many) {
        if (!follow(node.target, node.output)) return fail();
      } else {
        for (unsigned i = 0; i < node.n; ++i) {
          const std::uint8_t in = many_input(b, node, i);
          // Inputs must strictly ascend, which refuses duplicate transitions on one byte.
          if (i > 0 && in <= many_input(b, node, i - 1)) return fail();
          // The lookup must return this exact transition, which checks that the index table
          // matches the inputs.
          if (many_find(b, node, in) != i) return fail();
          const std::uint64_t delta = many_delta(b, node, i);
          if (!follow(delta == 0 ? 0 : node.start - delta, many_output(b, node, i))) return fail();
        }
        if (node.indexed) {
          for (unsigned v = 0; v < 256; ++v) {
            const unsigned i = b[node.q + node.n + v];
            // Every index entry that names a transition must name the one for byte v. Entries of n
            // or more are allowed and mean absent.
            if (i < node.n && many_input(b, node, i) != v) return fail();
          }
        }
      }
      max_sum[k] = m;
    }
  }

  FstMap map;
  map.bytes_ = std::move(bytes);
  map.root_ = root;
  map.key_count_ = key_count;
  map.checksum_ = checksum;
  return map;
}

std::optional<std::uint64_t> FstMap::get(std::span<const std::uint8_t> key) const noexcept {
  // Only a default-constructed map has no bytes. A validated empty map has 36 bytes and root 0, so
  // for it the empty key yields 0 and any other key yields nothing.
  if (bytes_.empty()) return std::nullopt;
  const std::uint8_t* b = bytes_.data();
  std::uint64_t address = root_;
  std::uint64_t sum = 0;
  for (const std::uint8_t byte : key) {
    // Address 0 is the end marker; more key bytes after it cannot match.
    if (address == 0) return std::nullopt;
    const Node node = decode_trusted(b, address);
    if (node.kind != Kind::Many) {
      if (node.input != byte) return std::nullopt;
      sum += node.output;
      address = node.target;
      continue;
    }
    const unsigned i = many_find(b, node, byte);
    if (i >= node.n) return std::nullopt;
    sum += many_output(b, node, i);
    const std::uint64_t delta = many_delta(b, node, i);
    address = delta == 0 ? 0 : node.start - delta;
  }
  // Reaching address 0 exactly when the key runs out accepts the key with the sum so far.
  if (address == 0) return sum;
  const Node node = decode_trusted(b, address);
  // The key ends at a node, so it is stored only if that node is final, and its final output is
  // added.
  if (!node.final) return std::nullopt;
  return sum + node.final_output;
}

}  // namespace qc::rulepack
