/*
 * Parses version texts into numeric parts, orders them, and decides from an update manifest
 * whether an update is offered and whether it is forced. normalized_version_parts feeds
 * compare_versions, which both update checks use. update_available_for_version gates
 * force_update_required, so a forced update is only reported for a manifest that already passes
 * every version, digest and link check. The unnamed-namespace helpers read string members, match a
 * host against the two allowed domains and test suffixes.
 */
#include "app/backend/updates/version.h"

#include <limits>

#include "core/url.h"
#include "kit/unicode_space.h"

namespace qv::app::updates {

std::vector<std::uint64_t> normalized_version_parts(std::string_view text) {
  std::string_view rest = qc::kit::trim_unicode_space(text);
  while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  while (true) {
    auto dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : piece) {
      // Digits stop at the first other character: "3rc1" gives 3 and "rc1" gives 0.
      if (c < '0' || c > '9') break;
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // The test runs before multiplying, so value*10+digit never passes 2^64-1; once it trips,
      // the whole piece counts as 0.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
    }
    parts.push_back(overflow ? 0 : value);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  while (!parts.empty() && parts.back() == 0) parts.pop_back();
  return parts;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  auto left = normalized_version_parts(a), right = normalized_version_parts(b);
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (left[i] != right[i]) return left[i] <=> right[i];
  }
  // The common prefix is equal here, so the longer list wins; after trimming, a longer list ends
  // in a non-zero part, so 1.2 < 1.2.0.1.
  return left.size() <=> right.size();
}

namespace {

const std::string *text_member(const nlohmann::json &object, const char *key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string &>() : nullptr;
}

bool host_allowed(std::string host, const std::array<std::string, 2> &domains) {
  // This lowercases ASCII only, and domains are compared as given, so they match only when written
  // in lowercase.
  for (auto &c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const auto &domain : domains) {
    if (domain.empty()) continue;
    if (host == domain) return true;
    // A subdomain matches only at a label boundary: with domain example.com, cdn.example.com
    // passes but badexample.com fails the dot check.
    if (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool update_available_for_version(std::string_view current, const nlohmann::json &manifest,
                                  const std::array<std::string, 2> &allowed_domains) {
  const std::string *version = text_member(manifest, "version");
  if (!version) return false;
  const std::string_view trimmed_version = qc::kit::trim_unicode_space(*version);
  // The manifest version must be strictly newer than current; an equal, older or blank version
  // offers nothing.
  if (trimmed_version.empty() || compare_versions(trimmed_version, current) != std::strong_ordering::greater) {
    return false;
  }
  const std::string *sha = text_member(manifest, "sha256");
  if (!sha) return false;
  const std::string_view digest = qc::kit::trim_unicode_space(*sha);
  // A SHA-256 hex digest is exactly 64 hex digits, in either case.
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  const std::string *url = text_member(manifest, "url");
  if (!url) return false;
  const std::string_view link = qc::kit::trim_unicode_space(*url);
  if (link.empty()) return false;
  std::string path;
  // A link starting with '/' is taken as a bare path and skips the scheme and host checks.
  if (link.front() == '/') {
    path = link;
  } else {
    auto parsed = qc::core::parse_url(link);
    if (!parsed || parsed->scheme != "https" || !parsed->host || !host_allowed(*parsed->host, allowed_domains)) {
      return false;
    }
    path = parsed->pathname();
  }
  // Either way, the path must begin with /mac/ and end in .zip or .dmg: /mac/app-2.1.dmg passes,
  // /win/app.zip fails.
  return path.size() >= 5 && path.rfind("/mac/", 0) == 0 && (ends_with(path, ".zip") || ends_with(path, ".dmg"));
}

bool force_update_required(std::string_view current, const nlohmann::json &manifest,
                           const std::array<std::string, 2> &allowed_domains) {
  if (!update_available_for_version(current, manifest, allowed_domains)) return false;
  auto forced = manifest.find("forceUpdate");
  // An explicit forceUpdate of true forces the update; a non-boolean value is ignored and falls
  // through to the minimum check.
  if (forced != manifest.end() && forced->is_boolean() && forced->get<bool>()) return true;
  const std::string *minimum = text_member(manifest, "minimumVersion");
  // Otherwise the update is forced only when current is below a non-blank minimumVersion, compared
  // with the same normalization.
  return minimum && !qc::kit::trim_unicode_space(*minimum).empty() &&
         compare_versions(current, *minimum) == std::strong_ordering::less;
}

}  // namespace qv::app::updates
