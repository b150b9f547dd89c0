// Client configuration, pins, authentication request and session helpers.
#include <gtest/gtest.h>

#include "hysteria2/entropy.h"
#include "hysteria2/session.h"

namespace qc::hysteria2 {
namespace {

using namespace std::chrono_literals;
using Kind = Hysteria2RuntimeError::Kind;

// Records how many times protect was called; accept chooses between success and
// ProtectionRejected.
struct Protector : contract::SocketProtector {
  int calls = 0;
  bool accept = true;
  Expected<void, contract::RuntimeContractError> protect(contract::PlatformSocket) override {
    ++calls;
    if (accept) return {};
    return unexpected(contract::RuntimeContractError::ProtectionRejected);
  }
};

// Minimal endpoint fields: a server name and the given authentication secret.
core::Hysteria2Config fields(std::string auth = "secret") {
  core::Hysteria2Config f;
  f.server_name = "hy2.example";
  f.authentication = core::SecretString(auth);
  return f;
}

Hysteria2RuntimeOptions options(std::uint64_t bps = 0, contract::SharedSocketProtector protector = nullptr,
                                bool require = false) {
  return {boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 443), bps,
          contract::TimeoutPolicy::create(5s, 5s, 30s).value(), std::move(protector), require};
}

// A pin is 64 hex digits in either case, or 32 colon-separated pairs. Wrong length, a non-hex
// digit, space separators and the empty string all give the same error and text.
TEST(CertificatePin, ParsesBothFormsAndRejectsOthers) {
  std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  std::string colons;
  for (std::size_t i = 0; i < lower.size(); i += 2) {
    if (i) colons += ':';
    colons += lower.substr(i, 2);
  }
  auto a = parse_certificate_pin_sha256(lower);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)[0], 0x01);
  EXPECT_EQ((*a)[31], 0xEF);
  EXPECT_EQ(*parse_certificate_pin_sha256(upper), *a);
  EXPECT_EQ(*parse_certificate_pin_sha256(colons), *a);
  std::string spaced = colons;
  std::replace(spaced.begin(), spaced.end(), ':', ' ');
  for (std::string bad : {lower.substr(1), lower + "0", "g" + lower.substr(1), spaced, std::string()}) {
    auto result = parse_certificate_pin_sha256(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), Hysteria2RuntimeError(Kind::InvalidCertificatePin));
    EXPECT_EQ(result.error().text(), "certificate SHA-256 pin is invalid");
  }
}

TEST(ClientConfig, FromEndpointChecksInOrder) {
  struct Case {
    const char* name;
    std::string auth;
    std::optional<std::string> obfs;
    std::optional<std::string> pin;
    std::optional<Hysteria2RuntimeError> error;
  };
  const Case cases[] = {
      {"plain", "secret", std::nullopt, std::nullopt, std::nullopt},
      {"spaces and non-Latin letters", "пароль с пробелом", std::nullopt, std::nullopt, std::nullopt},
      {"1024-byte auth", std::string(1024, 'a'), std::nullopt, std::nullopt, std::nullopt},
      {"empty auth", "", std::nullopt, std::nullopt, Hysteria2WireError::InvalidAuthentication},
      {"1025-byte auth", std::string(1025, 'a'), std::nullopt, std::nullopt, Hysteria2WireError::InvalidAuthentication},
      {"tab", "a\tb", std::nullopt, std::nullopt, Hysteria2WireError::InvalidAuthentication},
      {"line feed", "a\nb", std::nullopt, std::nullopt, Hysteria2WireError::InvalidAuthentication},
      {"DEL", "a\x7f", std::nullopt, std::nullopt, Hysteria2WireError::InvalidAuthentication},
      {"U+0085", "a\xc2\x85", std::nullopt, std::nullopt, Hysteria2WireError::InvalidAuthentication},
      {"1024-byte password", "s", std::string(1024, 'p'), std::nullopt, std::nullopt},
      {"1025-byte password", "s", std::string(1025, 'p'), std::nullopt, Hysteria2WireError::InvalidObfuscationKey},
      {"empty password", "s", std::string(), std::nullopt, Hysteria2WireError::InvalidObfuscationKey},
      // The pin is checked first, then the password, then the authentication.
      {"bad pin first", "", std::string(), std::string("xyz"), Hysteria2RuntimeError(Kind::InvalidCertificatePin)},
      {"password before auth", "", std::string(), std::nullopt, Hysteria2WireError::InvalidObfuscationKey},
  };
  for (const auto& c : cases) {
    auto f = fields(c.auth);
    if (c.obfs) f.obfuscation_password = core::SecretString(*c.obfs);
    f.pin_sha256 = c.pin;
    auto config = Hysteria2ClientConfig::from_endpoint(std::move(f), options());
    EXPECT_EQ(config.has_value(), !c.error) << c.name;
    if (c.error && !config) {
      EXPECT_EQ(config.error(), *c.error) << c.name;
    }
  }
  // With no password and no pin, there is no Salamander key and the pin list is empty.
  auto without = Hysteria2ClientConfig::from_endpoint(fields(), options());
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->salamander);
  EXPECT_TRUE(without->pins.empty());
}

// validate checks the server name (1 to 253 bytes, no space or non-ASCII byte, though other
// control bytes such as 0x01 pass). It then checks that bandwidth is at most 10'000'000'000, and
// finally that a protector exists when one is required.
TEST(ClientConfig, ValidateChecksNameBandwidthThenProtection) {
  struct Case {
    const char* name;
    std::string server_name;
    std::uint64_t bps;
    bool require;
    std::optional<Kind> error;
  };
  const Case cases[] = {
      {"253 bytes", std::string(253, 'a'), 0, false, std::nullopt},
      {"254 bytes", std::string(254, 'a'), 0, false, Kind::InvalidConfiguration},
      {"empty", "", 0, false, Kind::InvalidConfiguration},
      {"space", "a b", 0, false, Kind::InvalidConfiguration},
      {"non-ASCII", "exämple.com", 0, false, Kind::InvalidConfiguration},
      {"other control passes", "a\x01" "b", 0, false, std::nullopt},
      {"10 Gbit/s", "ok", 10'000'000'000ULL, false, std::nullopt},
      {"one more", "ok", 10'000'000'001ULL, false, Kind::InvalidConfiguration},
      {"protection missing", "ok", 0, true, Kind::SocketProtectionRequired},
      {"name before protection", "a b", 0, true, Kind::InvalidConfiguration},
      {"bandwidth before protection", "ok", 10'000'000'001ULL, true, Kind::InvalidConfiguration},
  };
  for (const auto& c : cases) {
    auto f = fields();
    f.server_name = c.server_name;
    auto config = Hysteria2ClientConfig::from_endpoint(std::move(f), options(c.bps, nullptr, c.require)).value();
    auto valid = config.validate();
    EXPECT_EQ(valid.has_value(), !c.error) << c.name;
    if (c.error && !valid) {
      EXPECT_EQ(valid.error(), Hysteria2RuntimeError(*c.error)) << c.name;
    }
  }
  // A configured protector satisfies the requirement.
  auto protector = std::make_shared<Protector>();
  auto with = Hysteria2ClientConfig::from_endpoint(fields(), options(0, protector, true)).value();
  EXPECT_TRUE(with.validate());
}

// Secrets and pin digits must never appear in debug output. Only placeholders, the pin count and
// whether a protector is set are shown.
TEST(ClientConfig, DiagnosticFormsHideSecrets) {
  auto f = fields("top-secret-auth");
  f.obfuscation_password = core::SecretString(std::string_view("hidden-password"));
  f.pin_sha256 = std::string(64, 'a');
  auto config =
      Hysteria2ClientConfig::from_endpoint(std::move(f), options(8, std::make_shared<Protector>())).value();
  std::string shown = config.debug_string();
  EXPECT_EQ(shown.find("top-secret-auth"), std::string::npos);
  EXPECT_EQ(shown.find("hidden-password"), std::string::npos);
  EXPECT_EQ(shown.find("aaaa"), std::string::npos);
  EXPECT_NE(shown.find("authentication: Authentication([REDACTED])"), std::string::npos);
  EXPECT_NE(shown.find("certificate_pin_count: 1"), std::string::npos);
  EXPECT_NE(shown.find("salamander: Some(SalamanderKey([REDACTED]))"), std::string::npos);
  EXPECT_NE(shown.find("socket_protector: Some(\"configured\")"), std::string::npos);
  EXPECT_NE(shown.find("server_address: 192.0.2.1:443"), std::string::npos);
  EXPECT_NE(options().debug_string().find("socket_protector: None"), std::string::npos);
}

// Rates show rounding up to bytes and saturation at UINT64_MAX. A different server name checks
// that :authority stays "hysteria".
TEST(AuthRequest, HeadersInOrderWithRoundedBandwidth) {
  const std::pair<std::uint64_t, const char*> rates[] = {
      {0, "0"}, {1, "1"}, {8, "1"}, {9, "2"}, {10'000'000'000ULL, "1250000000"}, {UINT64_MAX, "2305843009213693951"}};
  for (const auto& [bps, text] : rates) {
    auto f = fields();
    f.server_name = "elsewhere.example";
    auto config = Hysteria2ClientConfig::from_endpoint(std::move(f), options(bps)).value();
    auto headers = build_auth_request(config);
    ASSERT_TRUE(headers);
    ASSERT_EQ(headers->size(), 7u);
    const char* names[] = {":method", ":scheme", ":authority", ":path", "hysteria-auth", "hysteria-cc-rx",
                           "hysteria-padding"};
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ((*headers)[i].first, names[i]);
    EXPECT_EQ((*headers)[0].second, "POST");
    EXPECT_EQ((*headers)[1].second, "https");
    EXPECT_EQ((*headers)[2].second, "hysteria");
    EXPECT_EQ((*headers)[3].second, "/auth");
    EXPECT_EQ((*headers)[4].second, "secret");
    EXPECT_EQ((*headers)[5].second, text) << bps;
    EXPECT_EQ((*headers)[6].second.size(), 192u);
    EXPECT_EQ((*headers)[6].second.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  auto config = Hysteria2ClientConfig::from_endpoint(fields(), options()).value();
  // Two builds from one config must carry different random padding.
  EXPECT_NE((*build_auth_request(config))[6].second, (*build_auth_request(config))[6].second);
}

// Entropy source that always fails, used to reach the error paths.
bool no_entropy(std::span<std::uint8_t>) { return false; }

TEST(SessionHelpers, EntropyFailuresAndPadding) {
  // Zero-length padding never reads entropy, so it succeeds both before and after the failing
  // source is installed.
  EXPECT_TRUE(random_padding(0)->empty());
  EXPECT_EQ(random_padding(600)->size(), 600u);
  set_entropy_source_for_testing(&no_entropy);
  EXPECT_TRUE(random_padding(0));
  EXPECT_EQ(random_padding(32).error(), Hysteria2RuntimeError(Kind::SecureRandomnessUnavailable));
  EXPECT_EQ(random_u32().error().text(), "secure randomness is unavailable");
  auto config = Hysteria2ClientConfig::from_endpoint(fields(), options()).value();
  EXPECT_EQ(build_auth_request(config).error(), Hysteria2RuntimeError(Kind::SecureRandomnessUnavailable));
  // Restores the default source; the override is global and would break later tests.
  set_entropy_source_for_testing(nullptr);
}

// Only an exact case-insensitive "true" counts. Surrounding spaces, other affirmative words,
// non-ASCII letters and an embedded tab are all false.
TEST(SessionHelpers, UdpAnswerRule) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"true", true},      {"TRUE", true},           {"True", true},   {"true ", false}, {" true", false},
      {"1", false},        {"yes", false},           {std::nullopt, false}, {"tru\xc3\xa9", false},
      {"t\true", false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(parse_udp_supported(value), expected) << value.value_or("(none)");
}

TEST(SessionHelpers, BindAddressSettingsAndProtection) {
  using boost::asio::ip::make_address;
  EXPECT_EQ(local_bind_endpoint({make_address("192.0.2.1"), 443}),
            boost::asio::ip::udp::endpoint(make_address("0.0.0.0"), 0));
  EXPECT_EQ(local_bind_endpoint({make_address("2001:db8::1"), 443}),
            boost::asio::ip::udp::endpoint(make_address("::"), 0));
  auto plain = session_transport_settings(false);
  auto salted = session_transport_settings(true);
  ASSERT_TRUE(plain && salted);
  // Default payload size 1472 drops by the 8-byte salt to 1464 when salted, in both directions.
  EXPECT_EQ(plain->max_udp_payload_size, 1472u);
  EXPECT_EQ(salted->max_udp_payload_size, 1464u);
  EXPECT_EQ(salted->max_tx_udp_payload_size, plain->max_tx_udp_payload_size - 8);
  EXPECT_EQ(plain->idle_timeout, 30s);
  EXPECT_EQ(plain->keep_alive, 10s);

  // Each protect_socket call reaches the protector once, so two calls give calls == 2. Without a
  // protector the call succeeds.
  auto protector = std::make_shared<Protector>();
  auto config = Hysteria2ClientConfig::from_endpoint(fields(), options(0, protector)).value();
  EXPECT_TRUE(protect_socket(3, config));
  protector->accept = false;
  EXPECT_EQ(protect_socket(3, config).error(), Hysteria2RuntimeError(Kind::SocketProtectionFailed));
  EXPECT_EQ(protector->calls, 2);
  auto unprotected = Hysteria2ClientConfig::from_endpoint(fields(), options()).value();
  EXPECT_TRUE(protect_socket(3, unprotected));

  // The largest duration cannot be added to now and yields kNoDeadline; one second yields a real,
  // earlier deadline.
  EXPECT_EQ(deadline_after(std::chrono::nanoseconds::max()), kNoDeadline);
  EXPECT_LT(deadline_after(1s), kNoDeadline);
}

TEST(Verifier, PinDecisionAndDiagnosticForm) {
  CertificatePin pin{};
  std::vector<std::uint8_t> der = {1, 2, 3};
  // SHA-256 of 01 02 03.
  const std::uint8_t digest[32] = {0x03, 0x90, 0x58, 0xc6, 0xf2, 0xc0, 0xcb, 0x49, 0x2c, 0x53, 0x3b,
                                   0x0a, 0x4d, 0x14, 0xef, 0x77, 0xcc, 0x0f, 0x78, 0xab, 0xcc, 0xce,
                                   0xd5, 0x28, 0x7d, 0x84, 0xa1, 0xa2, 0x01, 0x1c, 0xfb, 0x81};
  std::copy(std::begin(digest), std::end(digest), pin.begin());
  // The verifier compares the SHA-256 of the certificate's DER bytes with each pin, so one extra
  // byte no longer matches.
  PinnedOrWebPkiVerifier verifier({pin}, TrustAnchors::built_in());
  EXPECT_TRUE(verifier.matches_pin(der));
  der.push_back(4);
  EXPECT_FALSE(verifier.matches_pin(der));
  // The debug form prints the default verifier's name and each pin as lowercase hex.
  EXPECT_EQ(verifier.debug_string(),
            "PinnedOrWebPkiVerifier { default_verifier: WebPkiServerVerifier, pins: "
            "[039058c6f2c0cb492c533b0a4d14ef77cc0f78abccced5287d84a1a2011cfb81] }");
  // The built-in trust anchors carry a non-trivial PEM bundle.
  EXPECT_GT(TrustAnchors::built_in()->pem.size(), 1000u);
}

}  // namespace
}  // namespace qc::hysteria2
