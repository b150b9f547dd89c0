/*
 * Parses rule-pack metadata JSON into RulePackMetadata and checks its fixed values. A SAX handler
 * builds its own tree, keeping repeated object keys beside their values and capping nesting depth.
 * Per-record readers then run name-to-handler maps over each object. Every known key must appear
 * exactly once, and unknown keys are refused only at the top level. validate_metadata runs
 * separately on the parsed result and checks versions, fixed DNS settings and the rule-set name
 * list.
 */
#include "rulepack/metadata.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

namespace qc::rulepack {
namespace {

// A JSON tree that keeps repeated keys, so the reader can refuse them.
struct Node {
  enum class Type { Null, Bool, Unsigned, Signed, Float, String, Array, Object } type = Type::Null;
  std::uint64_t number = 0;
  std::string text;
  // For objects, items[i] is the value of keys[i]. The two vectors always grow together.
  std::vector<Node> items;        // array elements, or object member values
  std::vector<std::string> keys;  // object member keys, one per value, repeats kept
};

// Nesting beyond this is refused; it keeps hostile input from exhausting the stack.
constexpr std::size_t kMaxDepth = 128;

class TreeBuilder {
 public:
  using json = nlohmann::json;
  bool null() { return put(Node{}); }
  bool boolean(bool) { Node n; n.type = Node::Type::Bool; return put(std::move(n)); }
  bool number_integer(json::number_integer_t v) {
    Node n;
    n.type = v < 0 ? Node::Type::Signed : Node::Type::Unsigned;
    // A negative value keeps its 64-bit two's-complement bits. The Signed type marks it, so as_u32
    // refuses it.
    n.number = static_cast<std::uint64_t>(v);
    return put(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n;
    n.type = Node::Type::Unsigned;
    n.number = v;
    return put(std::move(n));
  }
  // The float's value is dropped. Only the type is kept, so any float fails the numeric handlers.
  bool number_float(json::number_float_t, const json::string_t&) { Node n; n.type = Node::Type::Float; return put(std::move(n)); }
  bool string(json::string_t& v) { Node n; n.type = Node::Type::String; n.text = std::move(v); return put(std::move(n)); }
  // Returning false from any handler stops the parse, so binary values and parse errors make
  // sax_parse fail.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Type::Object); }
  // The key is held until its value arrives through put() or open().
  bool key(json::string_t& k) { pending_key_ = std::move(k); return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Type::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // take() yields a tree only after one complete top-level value.
  std::optional<Node> take() { return done_ ? std::optional<Node>(std::move(root_)) : std::nullopt; }

 private:
  bool put(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return true;
    }
    Node& parent = *stack_.back();
    // Pairing the pending key here keeps keys and items at the same indexes.
    if (parent.type == Node::Type::Object) parent.keys.push_back(std::move(pending_key_));
    parent.items.push_back(std::move(n));
    return true;
  }
  bool open(Node::Type type) {
    // The depth cap makes the parse fail at 128 open containers.
    if (stack_.size() >= kMaxDepth) return false;
    Node n;
    n.type = type;
    Node* slot;
    if (stack_.empty()) {
      root_ = std::move(n);
      slot = &root_;
    } else {
      Node& parent = *stack_.back();
      if (parent.type == Node::Type::Object) parent.keys.push_back(std::move(pending_key_));
      parent.items.push_back(std::move(n));
      // This pointer into parent.items stays valid: the parent gets no new items until this child
      // closes, so its vector is not reallocated meanwhile.
      slot = &parent.items.back();
    }
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;
  std::string pending_key_;
  bool done_ = false;
};

// Walks one object's members: known keys once each, all required; unknown
// keys refused or skipped as the record says.
class ObjectReader {
 public:
  ObjectReader(const Node& node, bool allow_unknown) : node_(node), allow_unknown_(allow_unknown) {}

  template <class Handlers>
  bool read(const Handlers& handlers) {
    if (node_.type != Node::Type::Object) return false;
    // The views point at the handler map's own keys, which outlive this call.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < node_.keys.size(); ++i) {
      const std::string& key = node_.keys[i];
      const Node& value = node_.items[i];
      auto it = handlers.find(key);
      if (it == handlers.end()) {
        if (!allow_unknown_) return false;
        continue;
      }
      // A known key repeated in the input fails here, because the tree kept both copies.
      if (!seen.insert(it->first).second) return false;
      if (!it->second(value)) return false;
    }
    // Every handler must have run, so a missing known key fails even when the others are valid.
    return seen.size() == handlers.size();
  }

 private:
  const Node& node_;
  bool allow_unknown_;
};

using Handler = std::function<bool(const Node&)>;
using Handlers = std::map<std::string_view, Handler>;

Handler as_u32(std::uint32_t& out) {
  return [&out](const Node& n) {
    // Signed, float and values above 32 bits are refused.
    if (n.type != Node::Type::Unsigned || n.number > 0xFFFFFFFFu) return false;
    out = static_cast<std::uint32_t>(n.number);
    return true;
  };
}
Handler as_string(std::string& out) {
  return [&out](const Node& n) {
    if (n.type != Node::Type::String) return false;
    out = n.text;
    return true;
  };
}
Handler as_strings(std::vector<std::string>& out) {
  return [&out](const Node& n) {
    if (n.type != Node::Type::Array) return false;
    // Clearing first makes the field hold exactly this array's strings.
    out.clear();
    for (const Node& item : n.items) {
      if (item.type != Node::Type::String) return false;
      out.push_back(item.text);
    }
    return true;
  };
}

bool read_client_routing(const Node& n, ClientRouting& r) {
  const Handlers h{
      {"version", as_u32(r.version)},
      {"controlDomainSuffixes", as_strings(r.controlDomainSuffixes)},
      {"directDomainSuffixes", as_strings(r.directDomainSuffixes)},
      {"localRuleSets", as_strings(r.localRuleSets)},
      {"blockRuleSets", as_strings(r.blockRuleSets)},
      {"directRuleSets", as_strings(r.directRuleSets)},
      {"downloadRuleSets", as_strings(r.downloadRuleSets)},
      {"streamingRuleSets", as_strings(r.streamingRuleSets)},
      {"proxyRuleSets", as_strings(r.proxyRuleSets)},
      {"dnsDirectRuleSets", as_strings(r.dnsDirectRuleSets)},
      {"dnsProxyRuleSets", as_strings(r.dnsProxyRuleSets)},
      {"ruleSetNames", as_strings(r.ruleSetNames)},
  };
  // Nested records skip keys they do not know. Only read_metadata refuses them.
  return ObjectReader(n, true).read(h);
}

bool read_dns_server(const Node& n, DnsServer& s) {
  const Handlers h{{"type", as_string(s.type)}, {"address", as_string(s.address)}};
  return ObjectReader(n, true).read(h);
}

bool read_dns_policy(const Node& n, DnsPolicy& p) {
  const Handlers h{
      {"mode", as_string(p.mode)},
      {"version", as_u32(p.version)},
      {"fakeIpRange", as_string(p.fakeIpRange)},
      {"ipv6Strategy", as_string(p.ipv6Strategy)},
      {"localServers",
       [&p](const Node& v) {
         if (v.type != Node::Type::Array) return false;
         p.localServers.clear();
         for (const Node& item : v.items) {
           DnsServer server;
           // Each server entry must be an object with both type and address.
           if (!read_dns_server(item, server)) return false;
           p.localServers.push_back(std::move(server));
         }
         return true;
       }},
      {"fakeIpBypassDomains", as_strings(p.fakeIpBypassDomains)},
      {"fakeIpBypassSuffixes", as_strings(p.fakeIpBypassSuffixes)},
  };
  return ObjectReader(n, true).read(h);
}

bool read_metadata(const Node& n, RulePackMetadata& m) {
  const Handlers h{
      {"schemaVersion", as_u32(m.schemaVersion)},
      {"sourceContentHash", as_string(m.sourceContentHash)},
      {"sourceManifestSha256", as_string(m.sourceManifestSha256)},
      {"sourceRuleJsonSha256",
       [&m](const Node& v) {
         if (v.type != Node::Type::Object) return false;
         m.sourceRuleJsonSha256.clear();
         for (std::size_t i = 0; i < v.keys.size(); ++i) {
           if (v.items[i].type != Node::Type::String) return false;
           m.sourceRuleJsonSha256[v.keys[i]] = v.items[i].text;  // a repeated key keeps the last value
         }
         return true;
       }},
      {"ruleSetNames", as_strings(m.ruleSetNames)},
      {"clientRouting", [&m](const Node& v) { return read_client_routing(v, m.clientRouting); }},
      {"dnsPolicy", [&m](const Node& v) { return read_dns_policy(v, m.dnsPolicy); }},
  };
  // At the top level an unknown key makes the whole metadata invalid.
  return ObjectReader(n, false).read(h);
}

}  // namespace

Expected<RulePackMetadata, RulePackError> parse_metadata(std::string_view json) {
  // The reader would skip a byte-order mark; the metadata is one JSON value and nothing else.
  if (json.starts_with("\xEF\xBB\xBF")) return unexpected(RulePackError::Metadata);
  TreeBuilder builder;
  bool parsed = false;
  try {
    // The final true asks for strict parsing, so bytes left after the value fail. Exceptions from
    // the library are turned into a failed parse.
    parsed = nlohmann::json::sax_parse(json.begin(), json.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    parsed = false;
  }
  std::optional<Node> tree = builder.take();
  // Both checks are needed: a parse can stop early after the tree has started.
  if (!parsed || !tree) return unexpected(RulePackError::Metadata);
  RulePackMetadata metadata;
  if (!read_metadata(*tree, metadata)) return unexpected(RulePackError::Metadata);
  return metadata;
}

Expected<void, RulePackError> validate_metadata(const RulePackMetadata& m) {
  const auto fail = unexpected(RulePackError::Metadata);
  if (m.schemaVersion != 1) return fail;
  // At most 64 names, one per bit of a 64-bit rule-set mask.
  if (m.ruleSetNames.empty() || m.ruleSetNames.size() > 64) return fail;
  if (m.clientRouting.version != 1) return fail;
  if (m.dnsPolicy.mode != "split-fake-ip") return fail;
  if (m.dnsPolicy.version < 3) return fail;
  if (m.dnsPolicy.fakeIpRange != "198.18.0.0/15") return fail;
  if (m.dnsPolicy.ipv6Strategy != "ipv4_only") return fail;
  // The routing list must hold the same names in the same order, so bit positions agree between
  // the two.
  if (m.clientRouting.ruleSetNames != m.ruleSetNames) return fail;
  for (const std::string& name : m.ruleSetNames)
    if (name.empty() || name.size() > 128) return fail;
  std::set<std::string_view> unique(m.ruleSetNames.begin(), m.ruleSetNames.end());
  // Duplicate names would give two bits one name, so they are refused.
  if (unique.size() != m.ruleSetNames.size()) return fail;
  return {};
}

}  // namespace qc::rulepack
