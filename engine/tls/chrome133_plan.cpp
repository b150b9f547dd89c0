/*
 * Builds a ClientHello plan shaped like Chrome 133 from a caller-supplied X25519 secret and an
 * optional random source. Randomness is drawn in three separate batches: the two GREASE values,
 * the shuffle bytes, and the GREASE encrypted_client_hello material (length choice, ephemeral key,
 * config id, payload). Each list goes through its type's from or create factory into an optional,
 * and any failure returns that error with no plan built. The filled optionals are then moved into
 * a ClientHelloPlan through the chained builders.
 */
#include "tls/chrome133_plan.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "tls/codepoints.h"

namespace qc::tls {

// Starting order of the 16 extension types; chrome_133_client_hello_plan shuffles a copy, so this
// array itself never changes.
const std::array<uint16_t, 16> kChrome133ExtensionOrder = {
    ext::server_name,         ext::extended_master_secret, ext::renegotiation_info,   ext::supported_groups,
    ext::ec_point_formats,    ext::session_ticket,         ext::alpn,                 ext::status_request,
    ext::signature_algorithms, ext::signed_certificate_timestamp, ext::key_share,      ext::psk_key_exchange_modes,
    ext::supported_versions,  ext::compress_certificate,   ext::application_settings, ext::encrypted_client_hello};

namespace {

// One error shared by every failed draw and by a failed ephemeral key derivation.
TlsError no_randomness() { return TlsError::general("secure randomness unavailable"); }

// Fills n bytes in chunks of at most 256, the RandomSource limit, and an empty RandomSource falls
// back to RAND_bytes. It stops at the first failing chunk, leaving later bytes unfilled. For n =
// 300 it makes two calls, of 256 and 44 bytes.
bool draw(const RandomSource& random, uint8_t* out, size_t n) {
  for (size_t off = 0; off < n; off += 256) {
    size_t k = std::min<size_t>(256, n - off);
    bool ok = random ? random(out + off, k) : RAND_bytes(out + off, int(k)) == 1;
    if (!ok) return false;
  }
  return true;
}

// Moves a successful factory result into an optional or passes the error on, so each validation
// step below fits in one if-statement.
template <class T>
Expected<void, TlsError> take(Expected<T, TlsError> r, std::optional<T>& into) {
  if (!r) return unexpected(std::move(r.error()));
  into = std::move(*r);
  return {};
}

}  // namespace

Expected<ClientHelloPlan, TlsError> chrome_133_client_hello_plan(const std::array<uint8_t, 32>& x25519_secret,
                                                                 const RandomSource& random) {
  // 1-2. GREASE values.
  uint8_t r1[32];
  if (!draw(random, r1, sizeof(r1))) return unexpected(no_randomness());
  // m is n plus 1 to 15, modulo 16, so the two GREASE nibbles always differ. For r1[0] = 3 and
  // r1[1] = 14, n = 3 and m = (3 + 1 + 14) % 16 = 2.
  unsigned n = r1[0] % 16;
  unsigned m = (n + 1 + (r1[1] % 15)) % 16;
  // Puts the nibble in both bytes: n = 3 gives 0x3A * 0x0101 = 0x3A3A, and the largest case, n =
  // 15, gives 0xFAFA, which still fits in 16 bits.
  uint16_t grease1 = uint16_t((n * 16 + 0x0A) * 0x0101);
  uint16_t grease2 = uint16_t((m * 16 + 0x0A) * 0x0101);

  // 3-4. Fisher-Yates shuffle of the extension order.
  uint8_t r2[32];
  if (!draw(random, r2, sizeof(r2))) return unexpected(no_randomness());
  std::vector<uint16_t> order(kChrome133ExtensionOrder.begin(), kChrome133ExtensionOrder.end());
  // Fisher-Yates from the top: i runs from 15 down to 1 and swaps with an index in [0, i] taken
  // from r2[i]. Only r2[1..15] are used, and the loop ends when i reaches 0.
  for (size_t i = 15; i >= 1; --i) std::swap(order[i], order[r2[i] % (i + 1)]);

  // 5. The validated lists.
  std::optional<ClientHelloAdvertisedCipherSuites> suites;
  std::optional<ClientHelloSupportedVersions> versions;
  std::optional<ClientHelloSupportedGroups> groups;
  std::optional<ClientHelloKeySharePlan> key_shares;
  std::optional<ClientHelloSignatureAlgorithms> sigalgs;
  std::optional<ClientHelloAlpnProtocols> alpn;
  std::optional<ClientHelloCertificateCompressionAlgorithms> compression;
  std::optional<ClientHelloRawExtensions> raw;
  std::optional<ClientHelloExactExtensions> exact;
  std::optional<ClientHelloExtensionOrder> extension_order;
  // Each from() validates its list; the first one that fails is returned as is.
  if (auto r = take(ClientHelloAdvertisedCipherSuites::from({0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                                             0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f,
                                                             0x0035}),
                    suites);
      !r)
    return unexpected(r.error());
  if (auto r = take(ClientHelloSupportedVersions::from({0x0304, 0x0303}), versions); !r) return unexpected(r.error());
  if (auto r = take(ClientHelloSupportedGroups::from(
                        {group::x25519mlkem768, group::x25519, group::secp256r1, group::secp384r1}),
                    groups);
      !r)
    return unexpected(r.error());
  if (auto r = take(ClientHelloKeySharePlan::from({group::x25519mlkem768, group::x25519}), key_shares); !r)
    return unexpected(r.error());
  if (auto r = take(ClientHelloSignatureAlgorithms::from({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806,
                                                          0x0601}),
                    sigalgs);
      !r)
    return unexpected(r.error());
  if (auto r = take(ClientHelloAlpnProtocols::from({"h2", "http/1.1"}), alpn); !r) return unexpected(r.error());
  if (auto r = take(ClientHelloCertificateCompressionAlgorithms::from({2}), compression); !r)
    return unexpected(r.error());
  // application_settings is carried as fixed bytes in a raw extension rather than built from a
  // typed list.
  auto alps = ClientHelloRawExtension::create(ext::application_settings, {0x00, 0x03, 0x02, 0x68, 0x32});
  if (!alps) return unexpected(alps.error());
  if (auto r = take(ClientHelloRawExtensions::from({std::move(*alps)}), raw); !r) return unexpected(r.error());

  // 6. GREASE encrypted_client_hello payload.
  uint8_t r3[34];
  if (!draw(random, r3, sizeof(r3))) return unexpected(no_randomness());
  // The GREASE payload length is one of four sizes, chosen by r3[0] modulo 4.
  static const size_t kLengths[4] = {144, 176, 208, 240};
  size_t payload_len = kLengths[r3[0] % 4];
  uint8_t enc_key[32];
  size_t enc_len = sizeof(enc_key);
  // r3[1..32] is used as an X25519 private key only to derive a 32-byte public key for the enc
  // field. The key is freed and r3 wiped right after, and a failed derivation is reported as
  // missing randomness.
  EVP_PKEY* eph = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, r3 + 1, 32);
  bool ok = eph && EVP_PKEY_get_raw_public_key(eph, enc_key, &enc_len) == 1;
  EVP_PKEY_free(eph);
  uint8_t config_id = r3[33];
  OPENSSL_cleanse(r3, sizeof(r3));
  if (!ok) return unexpected(no_randomness());
  // The fixed header ends with the config id from r3[33] and a 2-byte length announcing the
  // 32-byte enc_key that follows. Next come the payload length as two big-endian bytes and then
  // payload_len random bytes drawn straight into the buffer.
  Bytes ech{0x00, 0x00, 0x01, 0x00, 0x01, config_id, 0x00, 0x20};
  ech.insert(ech.end(), enc_key, enc_key + 32);
  ech.push_back(uint8_t(payload_len >> 8));
  ech.push_back(uint8_t(payload_len));
  size_t at = ech.size();
  ech.resize(at + payload_len);
  if (!draw(random, ech.data() + at, payload_len)) return unexpected(no_randomness());
  auto ech_ext = ClientHelloExactExtension::create(ext::encrypted_client_hello, std::move(ech));
  if (!ech_ext) return unexpected(ech_ext.error());
  if (auto r = take(ClientHelloExactExtensions::from({std::move(*ech_ext)}), exact); !r) return unexpected(r.error());

  // 7. GREASE plan.
  auto grease = ClientHelloGreasePlan::create(grease1);
  if (!grease) return unexpected(grease.error());
  // grease1 takes position 0 in the cipher suite, supported version, supported group and key share
  // lists.
  grease->with_cipher_suite_position(0).with_supported_version_position(0).with_supported_group_position(0)
      .with_key_share_position(0);
  // Two GREASE extensions at positions 0 and 16: grease1 with an empty body and grease2 with a
  // single zero byte.
  auto first = ClientHelloGreaseExtension::create(grease1, 0, {});
  auto second = ClientHelloGreaseExtension::create(grease2, 16, {0x00});
  if (!first) return unexpected(first.error());
  if (!second) return unexpected(second.error());
  // with_extension consumes the plan it is given and returns a new one, so each step moves the
  // previous result.
  auto g1 = ClientHelloGreasePlan::with_extension(std::move(*grease), std::move(*first));
  if (!g1) return unexpected(g1.error());
  auto g2 = ClientHelloGreasePlan::with_extension(std::move(*g1), std::move(*second));
  if (!g2) return unexpected(g2.error());

  // 8.
  if (auto r = take(ClientHelloExtensionOrder::from(order), extension_order); !r) return unexpected(r.error());

  // 9.
  ClientHelloPlan plan;
  // Every optional is engaged here, because each take above either filled it or returned early.
  plan.with_fixed_x25519(FixedX25519KeyShare(x25519_secret))
      .with_advertised_cipher_suites(std::move(*suites))
      .with_supported_versions(std::move(*versions))
      .with_supported_groups(std::move(*groups))
      .with_key_share_plan(std::move(*key_shares))
      .with_signature_algorithms(std::move(*sigalgs))
      .with_alpn_protocols(std::move(*alpn))
      .with_certificate_compression_algorithms(std::move(*compression))
      .with_exact_extensions(std::move(*exact))
      .with_raw_extensions(std::move(*raw))
      .with_empty_extensions({true, true, true})
      .with_grease(std::move(*g2))
      .with_extension_order(std::move(*extension_order));
  return plan;
}

}  // namespace qc::tls
