/*
 * Turns connection-profile text into candidates and picks the first usable direct one. The whole
 * text is checked first (valid UTF-8, non-empty after trimming, within the size limit), then each
 * trimmed line is classified: metadata lines fill pending id, egress and relay values, and the
 * next endpoint URI line consumes them into a candidate. An endpoint line and an unrecognised line
 * both clear the pending values. select_supported_direct_candidate reruns the parse and tries
 * parse_endpoint on each relay-free candidate in order.
 */
#include "kit/utf8.h"
#include "core/profile.h"

#include <ostream>
#include <utility>

#include "core/endpoint.h"
#include "core/text.h"
#include "core/url.h"
#include "kit/unicode_space.h"

namespace qc::core {

namespace {

using Kind = ProfileError::Kind;

Unexpected<ProfileError> fail(Kind kind) { return {ProfileError(kind)}; }

// Also false when the text is shorter than the prefix, since substr then yields only the shorter
// text.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// All four prefixes start with '#', so they must be matched before the generic comment branch.
constexpr std::string_view kCandidatePrefix = "#quorvelin-candidate=";
constexpr std::string_view kEgressPrefix = "#quorvelin-egress=";
constexpr std::string_view kRelayPrefix = "#quorvelin-relay=";
constexpr std::string_view kPurposePrefix = "#quorvelin-purpose=";

}  // namespace

// Identifiers appear verbatim; both URIs are replaced by placeholders.
std::string ProfileCandidate::debug_string() const {
  std::string out = "ProfileCandidate { candidate_id: \"" + candidate_id + "\", egress_id: \"" +
                    egress_id + "\", endpoint_uri: [REDACTED], relay_uri: ";
  out += relay_uri ? "Some([REDACTED])" : "None";
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const ProfileCandidate& candidate) {
  return out << candidate.debug_string();
}

std::string_view ProfileError::message() const noexcept {
  switch (kind_) {
    case Kind::Malformed: return "connection profile is empty or malformed";
    case Kind::TooLarge: return "connection profile exceeds the maximum size";
    case Kind::TooManyCandidates: return "connection profile contains too many candidates";
    case Kind::InvalidMetadata: return "connection profile metadata is invalid";
    case Kind::NoSupportedDirectCandidate:
      return "connection profile has no supported direct candidate";
  }
  // Reached only for a kind_ outside the listed enumerators.
  return "connection profile is empty or malformed";
}

std::ostream& operator<<(std::ostream& out, const ProfileError& error) {
  return out << error.message();
}

Expected<std::vector<ProfileCandidate>, ProfileError> parse_connect_profile(std::string_view text) {
  if (!kit::is_utf8(text)) return fail(Kind::Malformed);
  const std::string_view trimmed = kit::trim_unicode_space(text);
  if (trimmed.empty()) return fail(Kind::Malformed);
  // The limit applies to the trimmed text, so surrounding white space does not count against it.
  if (trimmed.size() > kMaxProfileBytes) return fail(Kind::TooLarge);

  std::vector<ProfileCandidate> candidates;
  std::optional<std::string> pending_id, pending_egress;
  std::optional<SecretString> pending_relay;
  auto clear_pending = [&] {
    pending_id.reset();
    pending_egress.reset();
    pending_relay.reset();
  };

  std::size_t start = 0;
  // The <= reads a last line with no trailing newline; when end reaches size(), start becomes
  // size()+1 and the loop stops.
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    // A "\r" before the "\n" is white space, so trimming also handles CRLF.
    const std::string_view line = kit::trim_unicode_space(trimmed.substr(start, end - start));
    start = end + 1;

    if (line.empty()) continue;
    if (starts_with(line, kCandidatePrefix) || starts_with(line, kEgressPrefix)) {
      const bool is_candidate = starts_with(line, kCandidatePrefix);
      const std::string_view value = kit::trim_unicode_space(
          line.substr(is_candidate ? kCandidatePrefix.size() : kEgressPrefix.size()));
      // A repeated candidate or egress line overwrites the pending value, so the last one before
      // the URI wins.
      if (!safe_identifier(value)) return fail(Kind::InvalidMetadata);
      (is_candidate ? pending_id : pending_egress) = std::string(value);
    } else if (starts_with(line, kRelayPrefix)) {
      const std::string_view value = kit::trim_unicode_space(line.substr(kRelayPrefix.size()));
      // A relay value must be 1 to kMaxRelayUriBytes bytes long after trimming.
      if (value.empty() || value.size() > kMaxRelayUriBytes) return fail(Kind::InvalidMetadata);
      pending_relay = SecretString(value);
    } else if (starts_with(line, kPurposePrefix) || starts_with(line, "#")) {
      // Purpose lines and comments carry nothing for the next candidate.
    } else if (is_endpoint_uri_line(line)) {
      // Checked before adding: with a limit of 512, the 512th candidate is kept and a 513th
      // endpoint line fails the whole parse.
      if (candidates.size() == kMaxProfileCandidates) return fail(Kind::TooManyCandidates);
      ProfileCandidate candidate;
      // Without metadata the id comes from the 1-based position, so the third candidate becomes
      // "fallback-3", and its egress id is then copied from it.
      candidate.candidate_id =
          pending_id ? *pending_id : "fallback-" + std::to_string(candidates.size() + 1);
      candidate.egress_id = pending_egress ? *pending_egress : candidate.candidate_id;
      candidate.endpoint_uri = SecretString(line);
      candidate.relay_uri = std::move(pending_relay);
      candidates.push_back(std::move(candidate));
      clear_pending();
    } else {
      // An unusable line: metadata written for it must not reach the next one.
      clear_pending();
    }
  }
  // Text holding only metadata, comments or unusable lines gives Malformed.
  if (candidates.empty()) return fail(Kind::Malformed);
  return candidates;
}

Expected<DirectCandidate, ProfileError> select_supported_direct_candidate(std::string_view text) {
  auto candidates = parse_connect_profile(text);
  if (!candidates) return fail(candidates.error().kind());
  for (auto& candidate : *candidates) {
    // Candidates with a relay are never chosen, and an endpoint parse error only moves on to the
    // next candidate.
    if (candidate.relay_uri) continue;
    auto endpoint = parse_endpoint(candidate.endpoint_uri.expose());
    if (endpoint) return DirectCandidate{std::move(candidate), std::move(*endpoint)};
  }
  return fail(Kind::NoSupportedDirectCandidate);
}

}  // namespace qc::core
