#pragma once
// Connection profile: the text listing the servers one connection may use,
// one endpoint URI per line, each optionally preceded by metadata lines
// ("#quorvelin-candidate=", "#quorvelin-egress=", "#quorvelin-relay=",
// "#quorvelin-purpose="). Candidate lines are recognised by scheme prefix
// only; their URIs are not parsed here.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint.h"
#include "core/secret_string.h"
#include "kit/expected.h"

namespace qc::core {

inline constexpr std::size_t kMaxProfileBytes = 65536;
inline constexpr std::size_t kMaxProfileCandidates = 512;
inline constexpr std::size_t kMaxRelayUriBytes = 8192;

struct ProfileCandidate {
  // From metadata, or "fallback-" and the 1-based position among candidates.
  std::string candidate_id;
  // From metadata, or a copy of candidate_id.
  std::string egress_id;
  // URIs carry credentials: they print as "[REDACTED]".
  SecretString endpoint_uri;
  std::optional<SecretString> relay_uri;

  // "ProfileCandidate { candidate_id: "...", egress_id: "...",
  // endpoint_uri: [REDACTED], relay_uri: None | Some([REDACTED]) }"
  std::string debug_string() const;
};

std::ostream& operator<<(std::ostream& out, const ProfileCandidate& candidate);

class ProfileError {
 public:
  enum class Kind : std::uint8_t {
    Malformed,                   // 0
    TooLarge,                    // 1
    TooManyCandidates,           // 2
    InvalidMetadata,             // 3
    NoSupportedDirectCandidate,  // 4
  };

  constexpr ProfileError() noexcept = default;
  constexpr ProfileError(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit by design

  Kind kind() const noexcept { return kind_; }
  // The fixed English sentence; holds no part of the profile.
  std::string_view message() const noexcept;

  friend bool operator==(const ProfileError&, const ProfileError&) = default;

 private:
  Kind kind_ = Kind::Malformed;
};

std::ostream& operator<<(std::ostream& out, const ProfileError& error);

// The candidates in line order. The first offending line decides the error.
Expected<std::vector<ProfileCandidate>, ProfileError> parse_connect_profile(std::string_view text);

struct DirectCandidate {
  ProfileCandidate candidate;
  EndpointConfig endpoint;
};

// The first candidate without a relay whose URI parses; endpoint errors only
// make a candidate ineligible.
Expected<DirectCandidate, ProfileError> select_supported_direct_candidate(std::string_view text);

}  // namespace qc::core
