/*
 * Builds the per-connection TLS client configuration for REALITY and implements its three hooks.
 * build_tls_config_with_roots creates one AuthState and one verified flag and hands them out. The
 * ClientHello customizer derives the auth key and stores it in AuthState. The session-id finalizer
 * seals the serialized ClientHello with that key. The certificate verifier reads the key back and,
 * when the server's leaf matches it, sets the flag the stream reads later; otherwise every check
 * falls through to the web-PKI verifier.
 */
#include "reality/tls_config.h"

#include <cstring>

#include "tls/chrome133_plan.h"
#include "reality/secure_random.h"

namespace qc::reality {
namespace {

tls::TlsError general(const char* text) { return tls::TlsError::general(text); }

// Certificate failures carry the invalid_certificate kind and the bad_certificate alert; the
// stream maps this kind to CertificateVerification.
tls::TlsError invalid_certificate(const char* text) {
  return tls::TlsError{tls::TlsErrorKind::invalid_certificate, text, tls::alert::bad_certificate};
}

}  // namespace

// A default RootStore has system set and no DER roots, so build_tls_config_with_roots picks the
// system root set.
RootStore public_roots() { return RootStore{}; }

// Seals the serialized ClientHello in place with the key, random, short id and client version
// captured at construction, plus the current wall-clock seconds; a sealing error becomes a general
// TLS error.
Expected<void, tls::TlsError> RealitySessionIdFinalizer::finalize_client_hello(tls::Bytes& message) {
  auto sealed = seal_client_hello(message, key_, random_, short_id_, client_version_, wall_clock_seconds());
  if (!sealed) return unexpected(tls::TlsError::general(sealed.error()));
  return {};
}

Expected<std::optional<tls::ClientHelloPlan>, tls::TlsError> RealityClientHelloCustomizer::build_client_hello_plan(
    const tls::ClientHelloCustomizerInput& input) {
  // REALITY plans are refused for QUIC handshakes.
  if (input.quic) return unexpected(general("REALITY is only available over TCP"));
  ClientRandom random{};
  SecretBytes<32> ephemeral;
  // Both the client random and a fresh 32-byte ephemeral secret must come from the secure source;
  // failure aborts the ClientHello instead of continuing with weaker bytes.
  if (!fill_secure_random(random) || !fill_secure_random(ephemeral.span()))
    return unexpected(general("secure randomness unavailable"));
  auto key = derive_auth_key(ephemeral, config_.server_public_key, random);
  if (!key) return unexpected(tls::TlsError::general(key.error()));
  {
    // The verifier reads this key later, possibly on another thread, so it is written under the
    // shared lock; building another plan on the same configuration replaces it.
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->key = *key;
  }
  auto finalizer = std::make_shared<RealitySessionIdFinalizer>(*key, random, config_);
  std::array<std::uint8_t, 32> secret;
  // The plan builder takes a plain array, so the secret is copied out and the copy is wiped right
  // after, whether or not the plan was built.
  std::memcpy(secret.data(), ephemeral.data(), 32);
  auto plan = tls::chrome_133_client_hello_plan(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!plan) return unexpected(plan.error());
  // The session id starts as 32 zero bytes; the finalizer seals the finished message afterwards.
  auto zero_id = tls::ClientHelloSessionId::from(tls::Bytes(32, 0));
  if (!zero_id) return unexpected(zero_id.error());
  plan->with_random(random).with_session_id(std::move(*zero_id)).with_finalizer(std::move(finalizer));
  // The local random is wiped once the plan and the finalizer hold it.
  OPENSSL_cleanse(random.data(), random.size());
  return std::optional<tls::ClientHelloPlan>(std::move(*plan));
}

Expected<void, tls::TlsError> RealityCertificateVerifier::verify_server_certificate(
    const std::vector<tls::Bytes>& chain, std::string_view server_name, tls::ByteView ocsp) {
  std::optional<AuthKey> key;
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    key = state_->key;
  }
  // Without a stored key (no ClientHello was planned) nothing can be checked, so verification
  // fails outright.
  if (!key) return unexpected(general("REALITY auth key is unavailable"));
  // Only the leaf is checked for REALITY; an empty chain, a leaf that does not parse, or a
  // signature that does not match the key all go to web PKI.
  if (!chain.empty()) {
    auto parts = reality_certificate_parts(chain.front());
    if (parts && reality_signature_matches(*key, *parts)) {
      // The release store pairs with the acquire loads in verify_tls13_signature and
      // RealityTlsStream::verified.
      verified_->store(true, std::memory_order_release);
      return {};
    }
  }
  // Not our server: the real site answered; web PKI decides, the stream refuses.
  return web_pki_->verify_server_certificate(chain, server_name, ocsp);
}

Expected<void, tls::TlsError> RealityCertificateVerifier::verify_tls13_signature(tls::ByteView message,
                                                                                 tls::ByteView end_entity_der,
                                                                                 std::uint16_t scheme,
                                                                                 tls::ByteView signature) {
  // Relies on verify_server_certificate running first for this connection: unless it set the flag,
  // the handshake signature is left to web PKI.
  if (!verified_->load(std::memory_order_acquire))
    return web_pki_->verify_tls13_signature(message, end_entity_der, scheme, signature);
  if (!reality_certificate_parts(end_entity_der)) return unexpected(invalid_certificate("bad encoding"));
  // A REALITY leaf is accepted only with scheme 0x0807, and the signature must still verify
  // against the leaf's own key.
  if (scheme != 0x0807) return unexpected(invalid_certificate("bad signature"));
  auto checked = tls::verify_signature_with_certificate(message, end_entity_der, scheme, signature);
  if (!checked) return unexpected(invalid_certificate("bad signature"));
  return {};
}

std::vector<std::uint16_t> RealityCertificateVerifier::supported_schemes() const {
  // The list ends with the one scheme verify_tls13_signature accepts for REALITY leaves; the
  // others are only used on the web-PKI path.
  return {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0807};
}

Expected<RealityTlsConfig, RealityError> build_tls_config_with_roots(const RealityClientConfig& reality,
                                                                     RootStore roots) {
  // A fresh state and flag on each call keep keys and verification results per connection.
  auto state = std::make_shared<AuthState>();
  auto verified = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<tls::CertificateVerifier> web_pki =
      roots.system ? tls::WebPkiVerifier::with_system_roots() : tls::WebPkiVerifier::with_roots(roots.der_roots);
  if (!web_pki) return unexpected(RealityError(RealityErrorKind::TlsConfiguration));
  auto config = std::make_shared<tls::ClientConfig>();
  // Groups, ALPN list and decompressor ids are fixed. With TLS 1.2 enabled, a server negotiating
  // it can still finish; the stream rejects 1.2 only after the REALITY check passed.
  config->groups = {0x11ec, 0x001d, 0x0017, 0x0018};
  config->enable_tls13 = true;
  config->enable_tls12 = true;
  config->verifier = std::make_shared<RealityCertificateVerifier>(state, verified, std::move(web_pki));
  config->alpn_protocols = {"h2", "http/1.1"};
  config->certificate_decompressors = {2};
  config->client_hello_customizer = std::make_shared<RealityClientHelloCustomizer>(state, reality);
  // The flag is returned alongside the configuration so the stream can read what its verifier
  // decided.
  return RealityTlsConfig{std::move(config), std::move(verified)};
}

}  // namespace qc::reality
