// The ClientHello plan: component checks, the emission steps, and the Chrome
// 133 plan decoded by tshark (an independent decoder).

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "openssl_peer.h"
#include "tls/chrome133_plan.h"
#include "tls/client_extensions.h"
#include "tls/client_hello.h"
#include "tls/codepoints.h"

namespace qc::tls::testing {
namespace {

template <class T>
std::string err(const Expected<T, TlsError>& r) {
  // Collapses a result into one string, "ok" or the error message, so every check below is a
  // single string comparison.
  return r ? "ok" : r.error().message;
}

TEST(PlanComponents, ChecksAndTheirTexts) {
  // Each from/create factory checks its own component alone, before any plan or config is
  // involved.
  EXPECT_EQ(err(ClientHelloSessionId::from(Bytes(32))), "ok");
  EXPECT_EQ(err(ClientHelloSessionId::from(Bytes(33))), "ClientHello session id cannot exceed 32 bytes");
  EXPECT_EQ(err(ClientHelloAlpnProtocols::from({std::string(255, 'a')})), "ok");
  EXPECT_EQ(err(ClientHelloAlpnProtocols::from({std::string(256, 'a')})), "ClientHello ALPN protocol name cannot exceed 255 bytes");
  EXPECT_EQ(err(ClientHelloAlpnProtocols::from({""})), "ClientHello ALPN protocol name cannot be empty");
  EXPECT_EQ(err(ClientHelloAlpnProtocols::from({"h2", "h2"})), "ClientHello ALPN protocols contain a duplicate value");
  // 32767 zeros take 65534 bytes, within the length limit, so the duplicate check is what fails.
  EXPECT_EQ(err(ClientHelloAdvertisedSupportedGroups::from(std::vector<uint16_t>(32767, 0) )),
            "ClientHello advertised supported groups contains a duplicate value");
  std::vector<uint16_t> many;
  // 32768 distinct groups take 65536 bytes, over the limit. After pop_back, 32767 groups take
  // exactly 65534 bytes and pass.
  for (uint16_t i = 0; i < 32768; ++i) many.push_back(i);
  EXPECT_EQ(err(ClientHelloAdvertisedSupportedGroups::from(many)),
            "ClientHello advertised supported groups cannot exceed 65534 bytes");
  many.pop_back();
  EXPECT_EQ(err(ClientHelloAdvertisedSupportedGroups::from(many)), "ok");
  std::vector<uint16_t> versions;
  // 128 versions at 2 bytes each make 256 bytes, over the 254-byte limit.
  for (uint16_t i = 0; i < 128; ++i) versions.push_back(i);
  EXPECT_EQ(err(ClientHelloAdvertisedSupportedVersions::from(versions)),
            "ClientHello advertised supported versions cannot exceed 254 bytes");
  EXPECT_EQ(err(ClientHelloSupportedVersions::from({0x0303, 0x0303})),
            "ClientHello supported versions contains a duplicate value");
  EXPECT_EQ(err(ClientHelloSupportedVersions::from({0x0302})),
            "ClientHello supported versions can only contain TLS 1.2 and TLS 1.3");
  EXPECT_EQ(err(ClientHelloCipherSuites::from({})), "ClientHello cipher suites cannot be empty");
  EXPECT_EQ(err(ClientHelloCipherSuites::from({0x1301, 0x6666})), "ClientHello cipher suites cannot contain unknown values");
  // Signature algorithms accept a repeated value, unlike the other lists.
  EXPECT_EQ(err(ClientHelloSignatureAlgorithms::from({0x0403, 0x0403})), "ok");
  EXPECT_EQ(err(ClientHelloCertificateCompressionAlgorithms::from({2, 2})),
            "ClientHello certificate compression algorithms contains a duplicate value");
  EXPECT_EQ(err(ClientHelloCertificateCompressionAlgorithms::from({2, 4})),
            "ClientHello certificate compression algorithms cannot contain unknown values");
  EXPECT_EQ(err(ClientHelloExtensionPlan::from({13, 13})), "ClientHello extension plan contains a duplicate disabled extension");
  EXPECT_EQ(err(ClientHelloExtensionPlan::from({0x9999})), "ClientHello extension plan cannot disable unknown extensions");
  // Raw extensions must use types outside the known set and exact extensions types inside it, so
  // 17613 passes here but fails as an exact extension.
  EXPECT_EQ(err(ClientHelloRawExtension::create(17613, {})), "ok");
  EXPECT_EQ(err(ClientHelloRawExtension::create(0x1A1A, {})), "ClientHello raw extension type cannot be a GREASE value");
  EXPECT_EQ(err(ClientHelloRawExtension::create(16, {})), "ClientHello raw extension type must be unknown");
  EXPECT_EQ(err(ClientHelloExactExtension::create(65037, {})), "ok");
  // pre_shared_key is refused even though it is a known type.
  EXPECT_EQ(err(ClientHelloExactExtension::create(41, {})), "ClientHello exact extension type cannot be pre_shared_key");
  EXPECT_EQ(err(ClientHelloExactExtension::create(17613, {})), "ClientHello exact extension type must be known");
  EXPECT_EQ(err(ClientHelloExactExtension::create(0x2A2A, {})), "ClientHello exact extension type cannot be a GREASE value");
  // Accepted values have both bytes equal with low nibble A. 0x0A1A fails on the unequal bytes,
  // 0x0B0B on the nibble.
  EXPECT_EQ(err(ClientHelloGreasePlan::create(0x0A0A)), "ok");
  EXPECT_EQ(err(ClientHelloGreasePlan::create(0xFAFA)), "ok");
  EXPECT_EQ(err(ClientHelloGreasePlan::create(0x0A1A)), "ClientHello GREASE value must be an RFC 8701 reserved value");
  EXPECT_EQ(err(ClientHelloGreasePlan::create(0x0B0B)), "ClientHello GREASE value must be an RFC 8701 reserved value");
  // Key share payloads must be 1..65535 bytes long.
  EXPECT_EQ(err(ClientHelloRawKeyShare::create(29, {})), "ClientHello raw key share payload cannot be empty");
  EXPECT_EQ(err(ClientHelloRawKeyShare::create(29, Bytes(65536))), "ClientHello raw key share payload cannot exceed 65535 bytes");
  EXPECT_EQ(err(ClientHelloPaddingPlan::fixed(65535)), "ok");
  EXPECT_EQ(err(ClientHelloPaddingPlan::fixed(65536)), "ClientHello padding size cannot exceed 65535 bytes");

  auto g = ClientHelloGreasePlan::create(0x0A0A);
  auto e = ClientHelloGreaseExtension::create(0x1A1A, 1, {});
  // with_extension returns a new plan. Adding the same extension to that plan again is rejected.
  auto with = ClientHelloGreasePlan::with_extension(*g, *e);
  ASSERT_TRUE(with);
  EXPECT_EQ(err(ClientHelloGreasePlan::with_extension(*with, *e)), "ClientHello GREASE extensions contain a duplicate extension");
  // Two chained position calls leave two entries, not three. The entry carrying the plan's own
  // value 0x0A0A ends at position 5.
  with->with_extension_position(3).with_extension_position(5);
  ASSERT_EQ(with->extensions.size(), 2u);
  EXPECT_EQ(with->extensions[1].value, 0x0A0A);
  EXPECT_EQ(with->extensions[1].position, 5u);

  // debug_string hides the private key bytes.
  FixedX25519KeyShare key(std::array<uint8_t, 32>{0x42});
  EXPECT_EQ(key.debug_string(), "FixedX25519KeyShare { private_key: \"<redacted>\", observer_present: false }");
}

TEST(ExtensionBlock, SupportedVersionsEncodingAndOrder) {
  SupportedProtocolVersions v;
  v.tls13 = v.tls12 = true;
  v.grease = std::make_pair(size_t(0), uint16_t(0x0A0A));
  Bytes out;
  v.encode(out);
  // The first byte is the list length in bytes: 6 = GREASE plus TLS 1.3 and 1.2, with GREASE first
  // because its position is 0.
  EXPECT_EQ(out, (Bytes{6, 0x0A, 0x0A, 0x03, 0x04, 0x03, 0x03}));
  v.grease = std::make_pair(size_t(3), uint16_t(0x0A0A));
  out.clear();
  v.encode(out);
  // Position 3 is past the two real versions, so GREASE is left out and the length is 4.
  EXPECT_EQ(out[0], 4);

  ClientExtensions block;
  block.server_name = "a";
  block.extended_master_secret_request = true;
  block.named_groups = std::vector<uint16_t>{29};
  // The block emits server_name (0), extended_master_secret (23) and supported_groups (10), and
  // the order {0, 23} leaves out 10.
  EXPECT_EQ(block.set_custom_order({0, 23}).error().message,
            "ClientHello extension order must contain every non-final emitted extension exactly once");
  EXPECT_TRUE(block.set_custom_order({23, 10, 0}));
  block.grease_extensions.push_back({0, 0x0A0A, {}});
  block.grease_extensions.push_back({3, 0x1A1A, {0}});
  // GREASE at position 0 comes first, and position 3 places the second after the three ordered
  // extensions.
  EXPECT_EQ(block.used_extensions_in_encoding_order(), (std::vector<uint16_t>{0x0A0A, 23, 10, 0, 0x1A1A}));
  // The default order depends only on the seed and the set of extensions.
  ClientExtensions a, b;
  a.server_name = b.server_name = "x";
  a.named_groups = b.named_groups = std::vector<uint16_t>{29};
  a.extended_master_secret_request = b.extended_master_secret_request = true;
  a.order_seed = b.order_seed = 0x1234;
  EXPECT_EQ(a.used_extensions_in_encoding_order(), b.used_extensions_in_encoding_order());
  // An empty block writes nothing, not even a length prefix.
  ClientExtensions empty;
  out.clear();
  empty.encode(out);
  EXPECT_TRUE(out.empty());
}

// A customizer returning a fixed plan, for the emission tests.
struct FixedCustomizer : ClientHelloCustomizer {
  // make runs on each plan request, so captured state such as a scripted random source advances
  // across calls.
  std::function<Expected<std::optional<ClientHelloPlan>, TlsError>()> make;
  Expected<std::optional<ClientHelloPlan>, TlsError> build_client_hello_plan(const ClientHelloCustomizerInput&) override {
    return make();
  }
  std::string debug_string() const override { return "FixedCustomizer"; }
};

// An empty root set is enough here, since these tests only build the first ClientHello and never
// complete a handshake.
std::shared_ptr<ClientConfig> config_with(std::function<Expected<std::optional<ClientHelloPlan>, TlsError>()> make) {
  auto cfg = std::make_shared<ClientConfig>();
  cfg->verifier = WebPkiVerifier::with_roots({});
  auto c = std::make_shared<FixedCustomizer>();
  c->make = std::move(make);
  cfg->client_hello_customizer = c;
  return cfg;
}

// create builds the ClientHello right away, so plan checks, finalizer and capture errors all
// surface from this call.
Expected<Bytes, TlsError> first_hello(std::shared_ptr<ClientConfig> cfg) {
  auto c = ClientConnection::create(std::move(cfg), "example.com");
  if (!c) return unexpected(c.error());
  auto ch = (*c)->handshake().client_hello();
  return Bytes(ch.begin(), ch.end());
}

struct SessionIdFinalizer : FinalizesClientHello {
  std::function<void(Bytes&)> edit;
  Expected<void, TlsError> finalize_client_hello(Bytes& m) override {
    edit(m);
    return {};
  }
  std::string debug_string() const override { return "SessionIdFinalizer"; }
};

// Only the 32 session id bytes may change, and the message length must stay the same.
TEST(ClientHelloEmission, FinalizerMayOnlyRewriteTheSessionId) {
  struct Case {
    std::function<void(Bytes&)> edit;
    std::string expect;
  };
  // In the handshake message, type (1), length (3), version (2) and random (32) take bytes 0..37,
  // the session id length is byte 38 and the session id is bytes 39..70. Byte 10 lies in the
  // random.
  std::vector<Case> cases = {
      {[](Bytes& m) { std::fill(m.begin() + 39, m.begin() + 71, 0xEE); }, "ok"},
      {[](Bytes& m) { m[10] ^= 1; }, "ClientHello finalizer may only change legacy session id bytes"},
      {[](Bytes& m) { m.pop_back(); }, "ClientHello finalizer must preserve ClientHello length"},
      {[](Bytes& m) { m.resize(20); }, "ClientHello finalizer must preserve ClientHello length"},
  };
  for (const auto& c : cases) {
    auto fin = std::make_shared<SessionIdFinalizer>();
    fin->edit = c.edit;
    auto cfg = config_with([fin]() -> Expected<std::optional<ClientHelloPlan>, TlsError> {
      ClientHelloPlan p;
      p.with_session_id(*ClientHelloSessionId::from(Bytes(32, 0))).with_finalizer(fin);
      return std::optional<ClientHelloPlan>(std::move(p));
    });
    auto ch = first_hello(cfg);
    EXPECT_EQ(err(ch), c.expect);
    if (ch) {
      // Byte 50 lies inside the session id, so the finalizer's 0xEE fill reached the emitted
      // message.
      EXPECT_EQ((*ch)[50], 0xEE);
    }
  }
}

// Each plan passes its components' own checks and is rejected only at emission, when combined with
// the config or with other plan fields.
TEST(ClientHelloEmission, PlanChecksAtEmission) {
  using Make = std::function<void(ClientHelloPlan&)>;
  struct Case {
    Make make;
    std::string expect;
  };
  std::vector<Case> cases = {
      {[](ClientHelloPlan& p) {
         p.with_cipher_suites(*ClientHelloCipherSuites::from({0x1301}))
             .with_advertised_cipher_suites(*ClientHelloAdvertisedCipherSuites::from({0x1301}));
       },
       "ClientHello cannot set both cipher suites and advertised cipher suites"},
      {[](ClientHelloPlan& p) { p.with_cipher_suites(*ClientHelloCipherSuites::from({0x1304})); },
       "ClientHello cipher suite is not supported by this config"},
      {[](ClientHelloPlan& p) { p.with_supported_groups(*ClientHelloSupportedGroups::from({25})); },
       "ClientHello supported group is not supported by this config"},
      {[](ClientHelloPlan& p) { p.with_signature_algorithms(*ClientHelloSignatureAlgorithms::from({0x0203})); },
       "ClientHello signature algorithm is not supported by this config"},
      {[](ClientHelloPlan& p) {
         p.with_certificate_compression_algorithms(*ClientHelloCertificateCompressionAlgorithms::from({1}));
       },
       "ClientHello certificate compression algorithm is not supported by this config"},
      {[](ClientHelloPlan& p) { p.with_extensions(*ClientHelloExtensionPlan::from({51})); },
       "ClientHello extension plan cannot disable a required extension"},
      {[](ClientHelloPlan& p) {
         p.with_key_share_plan(*ClientHelloKeySharePlan::from({29}))
             .with_supported_groups(*ClientHelloSupportedGroups::from({23}));
       },
       "ClientHello key share group must also be present in supported_groups"},
      {[](ClientHelloPlan& p) {
         // Advertised supported versions already emit extension 43, so an exact extension 43
         // duplicates it.
         p.with_advertised_supported_versions(*ClientHelloAdvertisedSupportedVersions::from({0x0304}))
             .with_exact_extensions(*ClientHelloExactExtensions::from({*ClientHelloExactExtension::create(43, {2, 3, 4})}));
       },
       "ClientHello exact extensions contain a duplicate extension"},
      {[](ClientHelloPlan& p) {
         // The key share plan already covers group 29, so a raw share for 29 is a duplicate.
         p.with_raw_key_shares(*ClientHelloRawKeyShares::from({*ClientHelloRawKeyShare::create(29, {1})}))
             .with_key_share_plan(*ClientHelloKeySharePlan::from({29}));
       },
       "ClientHello raw key shares contain a duplicate group"},
      {[](ClientHelloPlan& p) {
         auto g = *ClientHelloGreasePlan::create(0x0A0A);
         g.with_supported_version_position(1);
         p.with_grease(g);
       },
       "ClientHello GREASE position is out of range for supported versions"},
      {[](ClientHelloPlan& p) {
         auto g = *ClientHelloGreasePlan::create(0x0A0A);
         g.with_extension_position(3);
         p.with_grease(g).with_extension_order(*ClientHelloExtensionOrder::from({0, 1}));
       },
       "ClientHello GREASE position is out of range for extensions"},
      {[](ClientHelloPlan& p) {
         // A fixed padding plan adds an extension, so the order {0} no longer lists every
         // non-final emitted extension.
         p.with_padding(*ClientHelloPaddingPlan::fixed(0)).with_extension_order(*ClientHelloExtensionOrder::from({0}));
       },
       "ClientHello extension order must contain every non-final emitted extension exactly once"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto make = cases[i].make;
    auto cfg = config_with([make]() -> Expected<std::optional<ClientHelloPlan>, TlsError> {
      ClientHelloPlan p;
      make(p);
      return std::optional<ClientHelloPlan>(std::move(p));
    });
    // The case index in the message identifies which entry failed.
    EXPECT_EQ(err(first_hello(cfg)), cases[i].expect) << "case " << i;
  }
}

TEST(ClientHelloEmission, PaddingCustomizerErrorAndCapture) {
  // client_hello() returns the handshake message without its record header, so the padding target
  // is compared against the message size.
  for (uint32_t target : {512u, 2000u}) {
    auto cfg = config_with([target]() -> Expected<std::optional<ClientHelloPlan>, TlsError> {
      ClientHelloPlan p;
      p.with_padding(*ClientHelloPaddingPlan::pad_to_handshake_size(target));
      return std::optional<ClientHelloPlan>(std::move(p));
    });
    auto ch = first_hello(cfg);
    ASSERT_TRUE(ch);
    // The ordinary hello here is longer than 512 bytes (hybrid share): padding stays, empty.
    if (target == 2000) {
      EXPECT_EQ(ch->size(), 2000u);
    } else {
      EXPECT_GT(ch->size(), 512u);
    }
  }
  auto failing = config_with([]() -> Expected<std::optional<ClientHelloPlan>, TlsError> {
    // A customizer's error reaches the caller with its message unchanged.
    return unexpected(TlsError::general("REALITY is only available over TCP"));
  });
  EXPECT_EQ(err(first_hello(failing)), "REALITY is only available over TCP");

  // The capture records the message before deciding whether to refuse, so seen is filled even on
  // failure.
  struct Capture : ClientHelloCapture {
    Bytes seen;
    bool fail = false;
    Expected<void, TlsError> capture_client_hello(ByteView m) override {
      seen.assign(m.begin(), m.end());
      if (fail) return unexpected(TlsError::general("capture refused"));
      return {};
    }
  };
  auto cap = std::make_shared<Capture>();
  auto cfg = config_with([cap]() -> Expected<std::optional<ClientHelloPlan>, TlsError> {
    ClientHelloPlan p;
    p.with_capture(cap);
    return std::optional<ClientHelloPlan>(std::move(p));
  });
  auto c = ClientConnection::create(cfg, "example.com");
  ASSERT_TRUE(c);
  Bytes wire = (*c)->take_output();
  // The output is one record, a 5-byte header followed by exactly the captured message.
  ASSERT_EQ(wire.size(), cap->seen.size() + 5);
  EXPECT_TRUE(std::equal(cap->seen.begin(), cap->seen.end(), wire.begin() + 5));
  EXPECT_EQ(wire[1], 3);
  EXPECT_EQ(wire[2], 1);  // first ClientHello record version 0x0301
  cap->fail = true;
  // A refusing capture makes connection creation fail with its message.
  EXPECT_EQ(err(ClientConnection::create(cfg, "example.com")), "capture refused");

  // No plan: the ordinary hello.
  auto none = config_with([]() -> Expected<std::optional<ClientHelloPlan>, TlsError> {
    // An empty optional means no plan, and the ordinary hello is built.
    return std::optional<ClientHelloPlan>();
  });
  EXPECT_TRUE(first_hello(none));
}

// ---- Chrome 133 -------------------------------------------------------------

struct ScriptedRandom {
  // Draws are served in order, one per call.
  std::vector<Bytes> draws;  // r1, r2, r3, payload; missing draws are zero
  size_t next = 0;
  RandomSource source() {
    return [this](uint8_t* out, size_t n) {
      Bytes d = next < draws.size() ? draws[next] : Bytes();
      ++next;
      // Each draw is cut or padded with 0x55 to the requested size, so a missing draw yields 0x55
      // bytes.
      d.resize(n, 0x55);
      std::copy(d.begin(), d.end(), out);
      return true;
    };
  }
};

TEST(Chrome133Plan, GreaseValuesAndOrderFromTheRandomDraws) {
  struct Case {
    uint8_t r1_0, r1_1;
    uint16_t first, second;
  };
  // The two r1 bytes choose the two GREASE values: 0x00, 0x00 give 0x0A0A and 0x1A1A, while 0x0F,
  // 14 give 0xFAFA and 0xEAEA. An all-zero r2 keeps the extension order fixed.
  for (auto c : {Case{0x00, 0x00, 0x0A0A, 0x1A1A}, Case{0x0F, 14, 0xFAFA, 0xEAEA}}) {
    ScriptedRandom r{{Bytes{c.r1_0, c.r1_1}, Bytes(32, 0), Bytes{6}}};
    auto plan = chrome_133_client_hello_plan({}, r.source());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->grease->value, c.first);
    ASSERT_EQ(plan->grease->extensions.size(), 2u);
    EXPECT_EQ(plan->grease->extensions[1].value, c.second);
    EXPECT_EQ(plan->grease->extensions[1].position, 16u);
    EXPECT_EQ(plan->extension_order->values(),
              (std::vector<uint16_t>{23, 65281, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, 17613, 65037, 0}));
    EXPECT_EQ(plan->exact_extensions->entries()[0].payload.size(), 250u);  // r3[0] mod 4 = 2: 208 bytes
  }
  // With r3[0] = 7 the ECH extension grows to 282 bytes, 240 bytes of payload plus the same 42
  // bytes of framing as the 208-byte case.
  ScriptedRandom longest{{Bytes{0}, Bytes{}, Bytes{7}}};
  EXPECT_EQ(chrome_133_client_hello_plan({}, longest.source())->exact_extensions->entries()[0].payload.size(),
            282u);  // r3[0] mod 4 = 3: 240 bytes
  int calls = 0;
  // The source fails on its third call, and the builder reports it as missing randomness.
  auto failing = chrome_133_client_hello_plan({}, [&](uint8_t*, size_t) { return ++calls < 3; });
  EXPECT_EQ(err(failing), "secure randomness unavailable");
}

std::string run(const std::string& cmd) {
  std::string out;
  // Reads the command's whole stdout. If popen fails, the result is empty.
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

// Emits the planned ClientHello, writes it as a hex dump, wraps it in a pcap and reads the fields
// back from tshark, so an independent decoder checks the encoding.
TEST(Chrome133Plan, ClientHelloAsTsharkDecodesIt) {
  // Only text2pcap's presence in the which output is tested.
  if (run("which tshark text2pcap").find("text2pcap") == std::string::npos)
    GTEST_SKIP() << "tshark/text2pcap not installed";
  std::array<uint8_t, 32> secret{};
  // Fixed X25519 private key bytes 1, 8, 15, … so both key shares can be recomputed below.
  for (int i = 0; i < 32; ++i) secret[i] = uint8_t(i * 7 + 1);
  Bytes r3(34, 0);
  r3[0] = 6;  // payload of 208 bytes
  // Bytes 1..32 of r3 become the ECH ephemeral private key checked at the end.
  for (int i = 1; i <= 32; ++i) r3[i] = uint8_t(0x80 + i);
  r3[33] = 0x5C;  // config id
  auto rnd = std::make_shared<ScriptedRandom>();
  // The fourth draw supplies the 208 bytes of ECH payload.
  rnd->draws = {Bytes{0x00, 0x00}, Bytes(32, 0), r3, Bytes(208, 0xAB)};
  auto cfg = config_with([rnd, secret]() -> Expected<std::optional<ClientHelloPlan>, TlsError> {
    auto p = chrome_133_client_hello_plan(secret, rnd->source());
    if (!p) return unexpected(p.error());
    return std::optional<ClientHelloPlan>(std::move(*p));
  });
  auto c = ClientConnection::create(cfg, "www.example.com");
  ASSERT_TRUE(c) << c.error().message;
  Bytes wire = (*c)->take_output();

  std::string dir = ::testing::TempDir();
  std::string hex = dir + "chrome133.txt", pcap = dir + "chrome133.pcap";
  {
    std::ofstream f(hex);
    // The whole record goes on one hex-dump line at offset 000000.
    f << "000000 ";
    for (uint8_t b : wire) f << to_hex({&b, 1}) << ' ';
    f << '\n';
  }
  // -T wraps the bytes in a TCP segment from port 50000 to port 443, so tshark dissects it as TLS.
  ASSERT_EQ(std::system(("text2pcap -q -T 50000,443 '" + hex + "' '" + pcap + "' 2>/dev/null").c_str()), 0);
  const char* fields[] = {"tls.record.version", "tls.handshake.ciphersuite", "tls.handshake.extension.type",
                          "tls.handshake.extension.len", "tls.handshake.extensions.supported_version",
                          "tls.handshake.extensions_supported_group", "tls.handshake.extensions_key_share_group",
                          "tls.handshake.extensions_key_share_key_exchange_length",
                          "tls.handshake.extensions_key_share_key_exchange", "tls.handshake.sig_hash_alg",
                          "tls.handshake.extensions_alpn_str", "tls.compress_certificate.algorithm",
                          "tls.handshake.extensions_server_name", "tls.handshake.extension.data",
                          "tls.handshake.extensions_ec_point_format", "tls.extension.psk_ke_mode",
                          "tls.handshake.extensions_status_request_type", "tls.handshake.extensions_reneg_info_len",
                          "tls.handshake.session_id"};
  // tshark prints one line per packet, separating fields with '|' and repeated values of one field
  // with ';'.
  std::string cmd = "tshark -r '" + pcap + "' -T fields -E separator='|' -E aggregator=';'";
  for (const char* f : fields) cmd += std::string(" -e ") + f;
  std::string text = run(cmd + " 2>/dev/null");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto cols = split(text, '|');
  // A single packet gives exactly one column per requested field.
  ASSERT_EQ(cols.size(), std::size(fields)) << "tshark output: " << cols.size();
  auto col = [&](int i) { return split(cols[size_t(i)], ';'); };
  using S = std::vector<std::string>;

  EXPECT_EQ(col(0), S{"0x0301"});
  EXPECT_EQ(col(1), (S{"0x0a0a", "0x1301", "0x1302", "0x1303", "0xc02b", "0xc02f", "0xc02c", "0xc030", "0xcca9",
                       "0xcca8", "0xc013", "0xc014", "0x009c", "0x009d", "0x002f", "0x0035"}));
  // r2 = 0: each Fisher-Yates step swaps with entry 0; GREASE first and last.
  EXPECT_EQ(col(2), (S{"2570", "23", "65281", "10", "11", "35", "16", "5", "13", "18", "51", "45", "43", "27",
                       "17613", "65037", "0", "6682"}));
  // Length entries follow the extension order above: index 0 is the first GREASE (2570 = 0x0A0A)
  // and index 17 the second (6682 = 0x1A1A).
  auto lens = col(3);
  ASSERT_EQ(lens.size(), 18u);
  EXPECT_EQ(lens[0], "0");     // first GREASE extension: empty
  EXPECT_EQ(lens[1], "0");     // extended_master_secret
  EXPECT_EQ(lens[2], "1");     // renegotiation_info: empty renegotiated_connection
  EXPECT_EQ(lens[5], "0");     // session_ticket: empty request
  EXPECT_EQ(lens[9], "0");     // signed_certificate_timestamp: empty
  EXPECT_EQ(lens[14], "5");    // application settings
  EXPECT_EQ(lens[15], "250");  // encrypted_client_hello GREASE
  EXPECT_EQ(lens[17], "1");    // second GREASE extension: one zero byte
  EXPECT_EQ(col(4), (S{"0x0a0a", "0x0304", "0x0303"}));
  // 0x11ec is 4588, the hybrid group that also appears among the key shares.
  EXPECT_EQ(col(5), (S{"0x0a0a", "0x11ec", "0x001d", "0x0017", "0x0018"}));
  EXPECT_EQ(col(6), (S{"2570", "4588", "29"}));
  // GREASE share 1 byte, hybrid share 1216 = 1184-byte ML-KEM-768 encapsulation key + 32-byte
  // X25519 key, plain X25519 share 32 bytes.
  EXPECT_EQ(col(7), (S{"1", "1216", "32"}));
  auto shares = col(8);
  ASSERT_EQ(shares.size(), 3u);
  // The GREASE key share is a single zero byte.
  EXPECT_EQ(shares[0], "00");
  std::string pub = to_hex(x25519(secret));
  EXPECT_EQ(shares[2], pub);
  // The last 64 hex characters are the 32-byte X25519 public key of the same secret as the plain
  // share.
  EXPECT_EQ(shares[1].substr(shares[1].size() - 64), pub);  // ML-KEM key, then the same X25519 key
  EXPECT_EQ(col(9), (S{"0x0403", "0x0804", "0x0401", "0x0503", "0x0805", "0x0501", "0x0806", "0x0601"}));
  EXPECT_EQ(col(10), (S{"h2", "http/1.1"}));
  EXPECT_EQ(col(11), S{"2"});
  EXPECT_EQ(col(12), S{"www.example.com"});
  // Bodies tshark shows as raw data: the two GREASE extensions, ALPS and ECH.
  auto data = col(13);
  std::string ech;
  // The ECH body is picked out by its fixed leading bytes.
  for (const auto& d : data)
    if (d.rfind("0000010001", 0) == 0) ech = d;
  // The 5-byte ALPS body, matching length 5 at lens[14].
  EXPECT_NE(std::find(data.begin(), data.end(), "0003026832"), data.end());
  // The last raw body is the second GREASE extension's single zero byte.
  EXPECT_EQ(data.back(), "00");
  std::array<uint8_t, 32> eph{};
  std::copy(r3.begin() + 1, r3.begin() + 33, eph.begin());
  // ECH layout: fixed prefix, config id 0x5c from r3[33], key length 0x0020, ephemeral public key
  // from r3[1..32], payload length 0x00d0 = 208, then the payload. That gives 1+2+2+1+2+32+2+208 =
  // 250 bytes, as at lens[15].
  EXPECT_EQ(ech, "00000100015c0020" + to_hex(x25519(eph)) + "00d0" + to_hex(Bytes(208, 0xAB)));
  // One uncompressed point format, one PSK mode (1), status_request type 1 and an empty
  // renegotiated_connection.
  EXPECT_EQ(col(14), S{"0"});
  EXPECT_EQ(col(15), S{"1"});
  EXPECT_EQ(col(16), S{"1"});
  EXPECT_EQ(col(17), S{"0"});
  // 64 hex characters show a 32-byte session id.
  EXPECT_EQ(cols[18].size(), 64u);  // 32-byte session id
}

}  // namespace
}  // namespace qc::tls::testing
