/*
 * Builds a routing trace for a URL. The host is taken from the URL and lower-cased, then tested in
 * a fixed order: first the control-domain suffixes of a RuleRouting table, then the AI, streaming,
 * proxy and direct suffix tables below, and the first match picks the JSON trace. The table is
 * read from client-routing.json in a located Rules directory. parse accepts it only when all
 * eleven lists are present and non-empty; any failure falls back to the built-in table. Nothing is
 * kept between calls, so classify_rule_trace_for_route locates and loads the table again each
 * time.
 */
#include "app/backend/rules/rule_routing.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "app/backend/files/client_files.h"
#include "app/backend/http/build_settings.h"
#include "core/text.h"
#include "kit/unicode_space.h"
#include "app/core/url_host.h"

namespace qv::app::rules {
namespace {

using nlohmann::json;

// First control suffix of the built-in table; the second is the host of the build's service
// origin.
constexpr std::string_view kProductWebDomain = "quorvelin.com";

// Host-suffix tables of the trace; compared as plain byte suffixes.
constexpr std::array<std::string_view, 14> kAiSuffixes = {
    "openai.com", "chatgpt.com", "claude.ai",
    "gemini.google.com", "aistudio.google.com", "ai.google.dev",
    "generativelanguage.googleapis.com", "content-generativelanguage.googleapis.com",
    "aiplatform.googleapis.com", "apis.google.com", "oauth2.googleapis.com",
    "accounts.google.com", "gstatic.com", "googleusercontent.com"};
constexpr std::array<std::string_view, 3> kStreamingSuffixes = {"youtube.com", "netflix.com", "spotify.com"};
// These hosts are only tested after the AI table, so "accounts.google.com" traces as AI even
// though it ends with "google.com".
constexpr std::array<std::string_view, 4> kProxySuffixes = {"google.com", "github.com", "telegram.org", "x.com"};
// Only ".cn" has a leading dot; "apple.com" and "icloud.com" match any host whose bytes merely end
// that way.
constexpr std::array<std::string_view, 3> kDirectSuffixes = {".cn", "apple.com", "icloud.com"};

// The 45 names in a fixed order, which is not sorted: "acl-ai-egress" sits at index 7. fallback
// copies this list into rule_set_names, and locate_rule_routing_directory needs a "<name>.srs"
// entry for each name.
const std::vector<std::string> kRuleNames = {
    "acl-ai", "acl-ai-creative", "acl-ai-media-cdn", "acl-apple", "acl-apple-tv", "acl-banad", "acl-banad-company",
    "acl-ai-egress", "acl-banprogramad", "acl-binance", "acl-bing", "acl-china-domain", "acl-china-ip",
    "acl-china-media", "acl-china-onekey", "acl-claude", "acl-claude-ai", "acl-crypto", "acl-disney", "acl-download",
    "acl-facebook", "acl-game-download", "acl-gemini", "acl-github", "acl-google", "acl-google-cn", "acl-google-fcm",
    "acl-instagram", "acl-local", "acl-microsoft", "acl-netflix", "acl-netflix-ip", "acl-onedrive", "acl-proxy-gfw",
    "acl-proxy-lite", "acl-proxy-media", "acl-spotify", "acl-steam", "acl-steam-cn", "acl-telegram", "acl-tiktok",
    "acl-twitter", "acl-whatsapp", "acl-youtube", "acl-youtube-music"};

// Takes the list by value and erases every equal entry, so the caller's list stays unchanged. A
// name that is not present leaves the copy as it was.
std::vector<std::string> without(std::vector<std::string> list, const std::string& name) {
  std::erase(list, name);
  return list;
}

// Empty when the build's service origin does not parse into a URL host.
std::string service_domain() {
  auto url = quorvelin_core::url::parse_url_host(build::service_origin());
  return url ? url->host : std::string();
}

// Compares the tail byte by byte and is case-sensitive, so callers lower-case the host first. No
// label boundary is required, so "dropbox.com" ends with "x.com".
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Serves both the fixed std::array tables and the table's vectors. The first hit returns true, and
// an empty list never matches.
template <class List>
bool ends_with_any(std::string_view host, const List& suffixes) {
  for (const auto& suffix : suffixes) {
    if (ends_with(host, suffix)) return true;
  }
  return false;
}

// Returns none when the key is missing or is not an array. Non-string elements are skipped, each
// string is trimmed, and blank results are dropped; for example [1, " acl-local ", null] gives
// {"acl-local"}.
std::optional<std::vector<std::string>> read_list(const json& document, const char* key) {
  auto it = document.find(key);
  if (it == document.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const json& element : *it) {
    if (!element.is_string()) continue;
    std::string entry(qc::kit::trim_unicode_space(element.get_ref<const std::string&>()));
    if (!entry.empty()) list.push_back(std::move(entry));
  }
  // A list with nothing left is treated like a missing one, which makes parse reject the whole
  // file.
  if (list.empty()) return std::nullopt;
  return list;
}

// Follows symlinks. A stat error reads as false instead of throwing.
bool directory_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// symlink_status does not follow links, so a dangling link counts as present. Any file type
// counts, a directory included.
bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error)) && !error;
}

}  // namespace

const std::vector<std::string>& rule_names() { return kRuleNames; }

// The control suffixes are worked out at call time from the service origin. The two DNS lists are
// derived from the direct and proxy lists, so editing those lists also changes the DNS lists.
RuleRouting RuleRouting::fallback() {
  RuleRouting r;
  r.control_domain_suffixes = {std::string(kProductWebDomain), service_domain()};
  r.direct_domain_suffixes = {"cn", "中国", "公司", "网络"};
  r.local_rule_sets = {"acl-local"};
  r.block_rule_sets = {"acl-banad", "acl-banad-company", "acl-banprogramad"};
  r.direct_rule_sets = {"acl-apple", "acl-apple-tv", "acl-microsoft", "acl-onedrive", "acl-bing", "acl-china-domain",
                        "acl-china-ip", "acl-china-media", "acl-china-onekey", "acl-google-cn", "acl-steam-cn"};
  r.download_rule_sets = {"acl-download", "acl-game-download", "acl-ai-media-cdn"};
  r.streaming_rule_sets = {"acl-youtube", "acl-youtube-music", "acl-netflix", "acl-netflix-ip",
                           "acl-disney", "acl-tiktok", "acl-spotify"};
  r.proxy_rule_sets = {"acl-google", "acl-google-fcm", "acl-telegram", "acl-github", "acl-proxy-gfw",
                       "acl-proxy-lite", "acl-proxy-media", "acl-ai", "acl-claude", "acl-claude-ai",
                       "acl-gemini", "acl-youtube", "acl-youtube-music", "acl-netflix", "acl-netflix-ip",
                       "acl-disney", "acl-tiktok", "acl-twitter", "acl-facebook", "acl-instagram",
                       "acl-whatsapp", "acl-spotify", "acl-steam", "acl-binance", "acl-crypto"};
  // The 11 direct sets minus "acl-china-ip" leave 10.
  r.dns_direct_rule_sets = without(r.direct_rule_sets, "acl-china-ip");
  // The 25 proxy sets minus "acl-netflix-ip" leave 24; since the entry is erased, later names move
  // up one place.
  r.dns_proxy_rule_sets = without(r.proxy_rule_sets, "acl-netflix-ip");
  r.rule_set_names = kRuleNames;
  return r;
}

std::optional<RuleRouting> RuleRouting::parse(std::string_view text) {
  // With exceptions off, bad text gives a discarded value, which then fails the object test.
  json document = json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  RuleRouting r;
  // Maps each JSON key to its field. Any other key in the file, such as a version, is ignored.
  const std::pair<const char*, std::vector<std::string>*> lists[] = {
      {"controlDomainSuffixes", &r.control_domain_suffixes}, {"directDomainSuffixes", &r.direct_domain_suffixes},
      {"localRuleSets", &r.local_rule_sets},                 {"blockRuleSets", &r.block_rule_sets},
      {"directRuleSets", &r.direct_rule_sets},               {"downloadRuleSets", &r.download_rule_sets},
      {"streamingRuleSets", &r.streaming_rule_sets},         {"proxyRuleSets", &r.proxy_rule_sets},
      {"dnsDirectRuleSets", &r.dns_direct_rule_sets},        {"dnsProxyRuleSets", &r.dns_proxy_rule_sets},
      {"ruleSetNames", &r.rule_set_names}};
  // One bad list rejects the whole file, so a partly valid file never mixes its values with
  // built-in ones.
  for (const auto& [key, target] : lists) {
    auto list = read_list(document, key);
    if (!list) return std::nullopt;
    *target = std::move(*list);
  }
  return r;
}

// Open failure, a bad read or rejected content each give the built-in table. Only the bad bit is
// checked after the read.
RuleRouting RuleRouting::load(const std::filesystem::path& directory) {
  std::ifstream in(directory / "client-routing.json", std::ios::binary);
  if (!in) return fallback();
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return fallback();
  auto parsed = parse(text.str());
  return parsed ? std::move(*parsed) : fallback();
}

// nlohmann keeps object keys sorted, so the dump always reads dnsServer, fakeIP, group, outbound,
// ruleSet, whatever the order written here.
json rule_trace(std::string_view group, std::string_view rule_set, std::string_view outbound,
                std::string_view dns_server, bool fake_ip) {
  return {{"group", group}, {"ruleSet", rule_set}, {"outbound", outbound}, {"dnsServer", dns_server}, {"fakeIP", fake_ip}};
}

// When the text is not an absolute URL, the whole text is used: "NOT A URL .CN" becomes "not a url
// .cn" and still ends with ".cn".
std::string trace_host(std::string_view url) {
  auto parsed = quorvelin_core::url::parse_url_host(url);
  if (parsed) return qc::core::ascii_lowercase(parsed->host);
  return qc::core::ascii_lowercase(url);
}

// Only the table's control_domain_suffixes take part; its other lists are not consulted here.
json classify_rule_trace(const RuleRouting& routing, std::string_view url, std::string_view route_mode) {
  const std::string host = trace_host(url);
  // Exact, case-sensitive test. With "global", direct-table hits go to the selected line; with
  // "rule" or "Global" they stay direct. Other groups ignore the mode.
  const std::string_view default_outbound = route_mode == "global" ? "selected-line" : "direct";
  // Control domains are tested first, so they trace as direct with the local DNS before any other
  // table can claim them.
  if (ends_with_any(host, routing.control_domain_suffixes)) {
    return rule_trace("control", "CONTROL_PLANE_DOMAIN_SUFFIXES", "direct", "local", false);
  }
  if (ends_with_any(host, kAiSuffixes)) return rule_trace("proxy", "AI_STUDIO_DOMAIN_SUFFIXES", "selected-line", "fakeip", true);
  if (ends_with_any(host, kStreamingSuffixes)) return rule_trace("proxy", "STREAMING_RULE_SETS", "selected-line", "fakeip", true);
  if (ends_with_any(host, kProxySuffixes)) return rule_trace("proxy", "PROXY_RULE_SETS", "selected-line", "fakeip", true);
  if (ends_with_any(host, kDirectSuffixes)) return rule_trace("direct", "DIRECT_RULE_SETS", default_outbound, "local", false);
  // An unmatched host goes to the selected line with a fake address in every mode.
  return rule_trace("final", "MATCH", "selected-line", "fakeip", true);
}

// The support Rules directory is used only when every rule name has a ".srs" entry there. The
// candidates beside the executable are accepted if they merely exist, with no such check.
std::optional<std::filesystem::path> locate_rule_routing_directory() {
  auto support = app_support_dir();
  if (support.ok()) {
    const std::filesystem::path rules = support.dir / "Rules";
    if (directory_exists(rules)) {
      bool complete = true;
      for (const std::string& name : kRuleNames) {
        if (!path_exists(rules / (name + ".srs"))) {
          complete = false;
          break;
        }
      }
      if (complete) return rules;
    }
  }
  std::error_code error;
  // Any error reading the link ends the search with none.
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !executable.has_parent_path()) return std::nullopt;
  const std::filesystem::path dir = executable.parent_path();
  std::vector<std::filesystem::path> candidates;
  // The Resources paths are built from the parent of the executable's directory and are tried
  // before the directory itself.
  if (dir.has_parent_path()) {
    candidates.push_back(dir.parent_path() / "Resources" / "Rules");
    candidates.push_back(dir.parent_path() / "Resources" / "resources" / "Rules");
  }
  candidates.push_back(dir / "Rules");
  candidates.push_back(dir / "resources" / "Rules");
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// With no directory found, the built-in table is used, so the trace does not depend on files being
// present.
json classify_rule_trace_for_route(std::string_view url, std::string_view route_mode) {
  auto directory = locate_rule_routing_directory();
  return classify_rule_trace(directory ? RuleRouting::load(*directory) : RuleRouting::fallback(), url, route_mode);
}

}  // namespace qv::app::rules
