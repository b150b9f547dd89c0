#include "core/profile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace qc::core {
namespace {

using Kind = ProfileError::Kind;

const std::string kVless =
    "vless://3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d@edge.example.com:443?security=reality&"
    "flow=xtls-rprx-vision&sni=www.example.org&pbk=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ_-01234";
const std::string kHy2 = "hy2://token@hy.example.net:8443?sni=hy.example.net";

struct Expectation {
  std::string id;
  std::string egress;
  std::string uri;
  std::optional<std::string> relay;
};

void expect_candidates(const std::string& profile, const std::vector<Expectation>& expected) {
  const auto result = parse_connect_profile(profile);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& c = (*result)[i];
    EXPECT_EQ(c.candidate_id, expected[i].id) << i;
    EXPECT_EQ(c.egress_id, expected[i].egress) << i;
    EXPECT_EQ(c.endpoint_uri.expose(), expected[i].uri) << i;
    EXPECT_EQ(c.relay_uri.has_value(), expected[i].relay.has_value()) << i;
    if (c.relay_uri && expected[i].relay) {
      EXPECT_EQ(c.relay_uri->expose(), *expected[i].relay) << i;
    }
  }
}

TEST(Profile, MetadataAttachesToTheNextCandidateOnly) {
  expect_candidates(
      "\n\n#quorvelin-egress=exit-1\n#quorvelin-candidate=  tokyo.1 \n# a comment\n\n"
      "#quorvelin-purpose=anything at all\n#quorvelin-relay= " + kHy2 + " \n  " + kVless + "  \n" +
          kHy2 + "\n#quorvelin-candidate=a\n#quorvelin-candidate=b\n" + kHy2 + "\n#quorvelin-egress=e\n",
      {
          {"tokyo.1", "exit-1", kVless, kHy2},
          {"fallback-2", "fallback-2", kHy2, std::nullopt},
          {"b", "b", kHy2, std::nullopt},
      });
}

TEST(Profile, UnusableLinesClearPendingMetadata) {
  expect_candidates("#quorvelin-candidate=c1\n#quorvelin-relay=r\nss://abc\n" + kVless + "\n"
                    "#quorvelin-candidate=c2\nVLESS://upper\n" + kHy2,
                    {
                        {"fallback-1", "fallback-1", kVless, std::nullopt},
                        {"fallback-2", "fallback-2", kHy2, std::nullopt},
                    });
}

TEST(Profile, CrlfAndLfGiveTheSameCandidates) {
  const std::string lf = "#quorvelin-candidate=x\n" + kVless + "\n\n" + kHy2 + "\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto a = parse_connect_profile(lf);
  const auto b = parse_connect_profile(crlf);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), b->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    EXPECT_EQ((*a)[i].candidate_id, (*b)[i].candidate_id);
    EXPECT_TRUE((*a)[i].endpoint_uri == (*b)[i].endpoint_uri);
  }
}

std::string candidates(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kHy2 + "\n";
  return out;
}

TEST(Profile, Refusals) {
  const std::string line = kHy2 + "\n";
  std::string exact = "\n " + kHy2 + "\n#";
  exact += std::string(65536 - (exact.size() - 2), 'c');
  const struct {
    const char* name;
    std::string text;
    std::optional<Kind> expected;
  } cases[] = {
      {"empty", "", Kind::Malformed},
      {"white space only", " \n\t\r\n\u3000", Kind::Malformed},
      {"comments and metadata only", "#x\n#quorvelin-candidate=a\n", Kind::Malformed},
      {"other schemes only", "ss://a\ntrojan://b", Kind::Malformed},
      {"65536 bytes after trimming", exact + "\n\n", std::nullopt},
      {"65537 bytes", exact + "c", Kind::TooLarge},
      {"512 candidates", candidates(512), std::nullopt},
      {"513 candidates", candidates(513) + "#quorvelin-candidate=\n", Kind::TooManyCandidates},
      {"empty candidate id", "#quorvelin-candidate=   \n" + line, Kind::InvalidMetadata},
      {"129-byte id", "#quorvelin-candidate=" + std::string(129, 'a') + "\n" + line, Kind::InvalidMetadata},
      {"128-byte id", "#quorvelin-candidate=" + std::string(128, 'a') + "\n" + line, std::nullopt},
      {"space inside id", "#quorvelin-candidate=a b\n" + line, Kind::InvalidMetadata},
      {"slash inside egress", "#quorvelin-egress=a/b\n" + line, Kind::InvalidMetadata},
      {"empty relay", "#quorvelin-relay= \n" + line, Kind::InvalidMetadata},
      {"8192-byte relay", "#quorvelin-relay=" + std::string(8192, 'r') + "\n" + line, std::nullopt},
      {"8193-byte relay", "#quorvelin-relay=" + std::string(8193, 'r') + "\n" + line, Kind::InvalidMetadata},
      {"bad metadata after the last candidate", line + "#quorvelin-egress=?\n", Kind::InvalidMetadata},
      {"invalid utf-8", line + "\xC3", Kind::Malformed},
  };
  for (const auto& c : cases) {
    const auto result = parse_connect_profile(c.text);
    if (!c.expected) {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error().message());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind(), *c.expected) << c.name << ": " << result.error().message();
    }
  }
}

TEST(Profile, ErrorMessages) {
  EXPECT_EQ(ProfileError(Kind::Malformed).message(), "connection profile is empty or malformed");
  EXPECT_EQ(ProfileError(Kind::TooLarge).message(), "connection profile exceeds the maximum size");
  EXPECT_EQ(ProfileError(Kind::TooManyCandidates).message(),
            "connection profile contains too many candidates");
  EXPECT_EQ(ProfileError(Kind::InvalidMetadata).message(), "connection profile metadata is invalid");
  EXPECT_EQ(ProfileError(Kind::NoSupportedDirectCandidate).message(),
            "connection profile has no supported direct candidate");
}

TEST(Profile, DiagnosticFormRedactsUris) {
  auto result = parse_connect_profile("#quorvelin-candidate=c\n#quorvelin-relay=" + kHy2 + "\n" + kVless +
                                      "\n" + kHy2);
  ASSERT_TRUE(result);
  std::ostringstream out;
  out << (*result)[0] << '\n' << (*result)[1];
  EXPECT_EQ(out.str(),
            "ProfileCandidate { candidate_id: \"c\", egress_id: \"c\", endpoint_uri: [REDACTED], "
            "relay_uri: Some([REDACTED]) }\n"
            "ProfileCandidate { candidate_id: \"fallback-2\", egress_id: \"fallback-2\", "
            "endpoint_uri: [REDACTED], relay_uri: None }");
}

TEST(Profile, SelectsTheFirstUsableDirectCandidate) {
  const std::string profile = "#quorvelin-relay=" + kHy2 + "\n" + kVless + "\n" +
                              "hy2://token@h:443,8443\n" + "#quorvelin-candidate=third\n" + kHy2;
  const auto selected = select_supported_direct_candidate(profile);
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(selected->candidate.candidate_id, "third");
  EXPECT_TRUE(selected->endpoint.is_hysteria2());

  const auto none = select_supported_direct_candidate("#quorvelin-relay=x\n" + kVless + "\nhy2://broken");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Kind::NoSupportedDirectCandidate);

  const auto passthrough = select_supported_direct_candidate("  \n");
  ASSERT_FALSE(passthrough);
  EXPECT_EQ(passthrough.error().kind(), Kind::Malformed);
}

}  // namespace
}  // namespace qc::core
