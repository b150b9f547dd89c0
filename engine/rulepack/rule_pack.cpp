/*
 * Parses a rule pack file. The layout is an 8-byte magic, a little-endian 32-bit JSON length and
 * the metadata JSON, then two FST maps, the keyword and regex lists, a CIDR table, and a 32-byte
 * SHA-256 trailer over everything before it. parse checks the digest first. It then reads each
 * section in that fixed order through a Cursor that stops at the trailer, and finally builds the
 * name, keyword and prefix indices. A leftover body byte is refused.
 */
#include "kit/utf8.h"
#include "rulepack/rule_pack.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string_view>

namespace qc::rulepack {
namespace {

constexpr std::size_t kTrailerBytes = 32;
constexpr std::uint32_t kMaxMetadataBytes = 2 * 1024 * 1024;
constexpr std::uint32_t kMaxMapBytes = 24 * 1024 * 1024;
constexpr std::uint32_t kMaxStrings = 16'384;
constexpr std::uint32_t kMaxPrefixes = 65'536;
// Each entry holds 8 mask bytes, a family byte, a length byte and 16 address bytes.
constexpr std::size_t kPrefixEntryBytes = 26;

bool sha256_matches(const std::uint8_t* data, std::size_t size, const std::uint8_t* expected) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) return false;
  return std::memcmp(digest.data(), expected, 32) == 0;
}

// The bytes are little-endian: 01 02 with width 2 give 0x0201.
std::uint64_t le(const std::uint8_t* p, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

// A bounded reader over the body (everything before the trailer).
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t end, std::size_t pos) : data_(data), end_(end), pos_(pos) {}
  // has compares n against the remaining length instead of computing pos_ + n, so a huge n cannot
  // wrap. take and skip do no checks, so callers test has first.
  bool has(std::size_t n) const { return n <= end_ - pos_; }
  std::uint64_t take(unsigned width) {
    const std::uint64_t v = le(data_ + pos_, width);
    pos_ += width;
    return v;
  }
  const std::uint8_t* here() const { return data_ + pos_; }
  void skip(std::size_t n) { pos_ += n; }
  std::size_t pos() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t end_;
  std::size_t pos_;
};

Expected<FstMap, RulePackError> read_map(Cursor& c) {
  if (!c.has(4)) return unexpected(RulePackError::Malformed);
  const auto length = static_cast<std::uint32_t>(c.take(4));
  // Both the 24 MiB cap and has are checked before copying. The copied bytes must then pass
  // FstMap::validated.
  if (length > kMaxMapBytes || !c.has(length)) return unexpected(RulePackError::Malformed);
  std::vector<std::uint8_t> bytes(c.here(), c.here() + length);
  c.skip(length);
  return FstMap::validated(std::move(bytes));
}

Expected<std::vector<std::pair<std::string, std::uint64_t>>, RulePackError> read_masked_strings(Cursor& c,
                                                                                               std::size_t limit) {
  const auto fail = unexpected(RulePackError::Malformed);
  if (!c.has(4)) return fail;
  const auto count = static_cast<std::uint32_t>(c.take(4));
  if (count > kMaxStrings) return fail;
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!c.has(10)) return fail;
    const std::uint64_t mask = c.take(8);
    const auto length = static_cast<std::size_t>(c.take(2));
    // Each entry is an 8-byte mask and a 2-byte length, followed by the text. A zero mask, empty
    // text, text over the limit or non-UTF-8 bytes fail the whole list.
    if (mask == 0 || length == 0 || length > limit || !c.has(length)) return fail;
    std::string text(reinterpret_cast<const char*>(c.here()), length);
    c.skip(length);
    if (!kit::is_utf8(text)) return fail;
    out.emplace_back(std::move(text), mask);
  }
  return out;
}

bool read_cidrs(Cursor& c, std::vector<Ipv4Prefix>& v4, std::vector<Ipv6Prefix>& v6) {
  if (!c.has(4)) return false;
  const auto count = static_cast<std::uint32_t>(c.take(4));
  if (count > kMaxPrefixes) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!c.has(kPrefixEntryBytes)) return false;
    const std::uint64_t mask = c.take(8);
    const auto family = static_cast<std::uint8_t>(c.take(1));
    const auto length = static_cast<std::uint8_t>(c.take(1));
    const std::uint8_t* address = c.here();
    c.skip(16);
    if (mask == 0) return false;
    if (family == 4) {
      if (length > 32) return false;
      // IPv4 entries still take 16 address bytes, and the last 12 must be zero.
      for (int k = 4; k < 16; ++k)
        if (address[k] != 0) return false;
      Ipv4Prefix p;
      std::memcpy(p.address.data(), address, 4);
      p.prefix_length = length;
      p.mask = mask;
      v4.push_back(p);
    } else if (family == 6) {
      if (length > 128) return false;
      Ipv6Prefix p;
      std::memcpy(p.address.data(), address, 16);
      p.prefix_length = length;
      p.mask = mask;
      v6.push_back(p);
    } else {
      return false;
    }
  }
  return true;
}

Expected<std::shared_ptr<const RulePack>, RulePackError> parse(const std::vector<std::uint8_t>& file) {
  const std::size_t l = file.size();
  if (l < RulePack::kMinFileBytes || l > RulePack::kMaxFileBytes) return unexpected(RulePackError::Malformed);
  // body covers everything the trailer's digest is computed over.
  const std::size_t body = l - kTrailerBytes;
  const std::uint8_t* d = file.data();
  // The digest decides first, so a damaged file always reports Checksum.
  if (!sha256_matches(d, body, d + body)) return unexpected(RulePackError::Checksum);
  static constexpr std::uint8_t kMagic[8] = {'Q', 'V', 'R', 'U', 'L', 'E', '1', 0};
  // 44 is the magic, the length field and the trailer: 8 + 4 + 32.
  if (std::memcmp(d, kMagic, 8) != 0 || l < 44) return unexpected(RulePackError::Malformed);

  const auto json_length = static_cast<std::uint32_t>(le(d + 8, 4));
  // The JSON must end inside the body, before the trailer.
  if (json_length > kMaxMetadataBytes || 12 + std::size_t(json_length) > body)
    return unexpected(RulePackError::Malformed);
  auto pack = std::make_shared<RulePack>();
  auto metadata = parse_metadata(std::string_view(reinterpret_cast<const char*>(d + 12), json_length));
  if (!metadata) return unexpected(metadata.error());
  if (auto valid = validate_metadata(*metadata); !valid) return unexpected(valid.error());
  pack->metadata = std::move(*metadata);

  // Sections start right after the JSON and the cursor ends at the trailer, so no section can read
  // into the digest.
  Cursor cursor(d, body, 12 + std::size_t(json_length));
  auto exact = read_map(cursor);
  if (!exact) return unexpected(exact.error());
  pack->exact_domains = std::move(*exact);
  auto suffixes = read_map(cursor);
  if (!suffixes) return unexpected(suffixes.error());
  pack->domain_suffixes = std::move(*suffixes);

  auto keywords = read_masked_strings(cursor, 253);
  if (!keywords) return unexpected(keywords.error());
  pack->keywords = std::move(*keywords);
  auto regexes = read_masked_strings(cursor, 4096);
  if (!regexes) return unexpected(regexes.error());

  std::vector<std::string> patterns;
  patterns.reserve(regexes->size());
  // Pattern i of the compiled set and regex_masks[i] come from the same entry, which keeps regex
  // match indices aligned with their masks.
  for (auto& [text, mask] : *regexes) {
    patterns.push_back(std::move(text));
    pack->regex_masks.push_back(mask);
  }
  auto set = RegexSet::compile(std::move(patterns));
  if (!set) return unexpected(set.error());
  pack->regex = std::move(*set);

  if (!read_cidrs(cursor, pack->ipv4, pack->ipv6)) return unexpected(RulePackError::Malformed);
  // Every body byte must belong to a section; trailing bytes are Malformed.
  if (cursor.pos() != body) return unexpected(RulePackError::Malformed);

  const auto& names = pack->metadata.ruleSetNames;
  // Each rule-set name maps to its position in ruleSetNames. If a name repeats, emplace keeps its
  // first position.
  for (std::size_t i = 0; i < names.size(); ++i) pack->rule_set_index.emplace(names[i], static_cast<std::uint8_t>(i));

  // The indices are built only after every section has parsed, and they use the pack's own
  // vectors.
  pack->keyword_index = KeywordMatcher(pack->keywords);
  pack->ipv4_index = PrefixIndex(pack->ipv4);
  pack->ipv6_index = PrefixIndex(pack->ipv6);
  return std::shared_ptr<const RulePack>(std::move(pack));
}

}  // namespace

Expected<std::shared_ptr<const RulePack>, RulePackError> RulePack::from_bytes(std::vector<std::uint8_t> bytes) {
  auto result = parse(bytes);
  // Swapping with an empty vector frees the file buffer on both success and failure, since the
  // pack holds its own copies of every section.
  std::vector<std::uint8_t>().swap(bytes);
  return result;
}

std::string debug_string(const RulePack& pack) {
  // Reports counts only; no rule content is printed.
  return "RulePack { rule_sets: " + std::to_string(pack.metadata.ruleSetNames.size()) +
         ", keywords: " + std::to_string(pack.keywords.size()) +
         ", regex: " + std::to_string(pack.regex_masks.size()) + ", ipv4: " + std::to_string(pack.ipv4.size()) +
         ", ipv6: " + std::to_string(pack.ipv6.size()) + ", .. }";
}

}  // namespace qc::rulepack
