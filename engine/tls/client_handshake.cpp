#include "tls/client_handshake.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "kit/big_endian.h"
#include "tls/cert_compression.h"
#include "tls/codepoints.h"

namespace qc::tls {
namespace {

// SHA-256("HelloRetryRequest"): the ServerHello random that marks a retry request.
constexpr uint8_t kHelloRetryRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

constexpr size_t kMaxDecompressedCertificate = 256 * 1024;

TlsError decode_error(const char* what) { return TlsError::decode(std::string("invalid message: ") + what); }
TlsError unexpected_message(const char* what) {
  return TlsError::misbehaved(std::string("peer misbehaved: ") + what, alert::unexpected_message);
}
TlsError illegal(const char* what) {
  return TlsError::misbehaved(std::string("peer misbehaved: ") + what, alert::illegal_parameter);
}
bool in(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

struct Extension {
  uint16_t type;
  ByteView body;
};

// Splits an extension block, refusing duplicates.
Expected<std::vector<Extension>, TlsError> parse_extensions(ByteView block) {
  std::vector<Extension> out;
  WireReader r(block);
  while (!r.done()) {
    Extension e;
    if (!r.u16(e.type) || !r.vec16(e.body)) return unexpected(decode_error("extension"));
    for (const auto& x : out)
      if (x.type == e.type) return unexpected(illegal("duplicate extension"));
    out.push_back(e);
  }
  return out;
}

const Extension* find(const std::vector<Extension>& v, uint16_t type) {
  for (const auto& e : v)
    if (e.type == type) return &e;
  return nullptr;
}

}  // namespace

ClientHandshake::~ClientHandshake() = default;

Expected<std::unique_ptr<ClientHandshake>, TlsError> ClientHandshake::create(
    std::shared_ptr<const ClientConfig> config, std::string server_name) {
  std::unique_ptr<ClientHandshake> hs(new ClientHandshake());
  hs->config_ = config;
  auto input = ClientHelloInput::create(std::move(server_name), std::move(config));
  if (!input) return unexpected(std::move(input.error()));
  hs->hello_.emplace(std::move(*input));
  return hs;
}

void ClientHandshake::send(ByteView message, std::vector<HandshakeAction>& out, uint16_t record_version) {
  HandshakeAction a{HandshakeAction::send_handshake, Bytes(message.begin(), message.end()), record_version, {}};
  out.push_back(std::move(a));
}

Expected<void, TlsError> ClientHandshake::start(std::vector<HandshakeAction>& out) {
  if (state_ != State::start) return unexpected(TlsError::general("handshake already started"));
  const ClientHelloPlan* plan = hello_->plan ? &*hello_->plan : nullptr;
  if (hello_->tls13_offered()) {
    auto shares = initial_key_shares(config_->groups, plan);
    if (!shares) return unexpected(std::move(shares.error()));
    shares_ = std::move(*shares);
  }
  auto ch = emit_client_hello(*hello_, nullptr, hello_->tls13_offered() ? &shares_ : nullptr);
  if (!ch) return unexpected(std::move(ch.error()));
  last_client_hello_ = std::move(*ch);
  transcript_.add(last_client_hello_);
  send(last_client_hello_, out, 0x0301);
  state_ = State::wait_server_hello;
  return {};
}

Expected<void, TlsError> ClientHandshake::handle(ByteView message, std::vector<HandshakeAction>& out) {
  if (message.size() < 4) return unexpected(decode_error("handshake header"));
  uint8_t type = message[0];
  ByteView body = message.subspan(4);
  switch (state_) {
    case State::wait_server_hello:
      if (type != handshake_type::server_hello) return unexpected(unexpected_message("expected ServerHello"));
      return on_server_hello(body, message, out);
    case State::wait_encrypted_extensions:
      if (type != handshake_type::encrypted_extensions)
        return unexpected(unexpected_message("expected EncryptedExtensions"));
      transcript_.add(message);
      return on_encrypted_extensions(body);
    case State::wait_certificate_or_request:
    case State::wait_certificate:
      if (type == handshake_type::certificate_request && state_ == State::wait_certificate_or_request) {
        transcript_.add(message);
        WireReader r(body);
        ByteView ctx, exts;
        if (!r.vec8(ctx) || !r.vec16(exts) || !r.done()) return unexpected(decode_error("CertificateRequest"));
        if (!parse_extensions(exts)) return unexpected(decode_error("CertificateRequest extensions"));
        certificate_requested_ = true;
        certificate_request_context_.assign(ctx.begin(), ctx.end());
        state_ = State::wait_certificate;
        return {};
      }
      if (type == handshake_type::certificate) {
        transcript_.add(message);
        return on_certificate(body);
      }
      if (type == handshake_type::compressed_certificate) {
        transcript_.add(message);
        return on_compressed_certificate(body);
      }
      return unexpected(unexpected_message("expected Certificate"));
    case State::wait_certificate_verify:
      if (type != handshake_type::certificate_verify) return unexpected(unexpected_message("expected CertificateVerify"));
      {
        auto r = on_certificate_verify(body);
        if (!r) return r;
      }
      transcript_.add(message);
      state_ = State::wait_finished;
      return {};
    case State::wait_finished:
      if (type != handshake_type::finished) return unexpected(unexpected_message("expected Finished"));
      return on_finished(body, out);
    case State::connected:
      if (type == handshake_type::new_session_ticket) return {};  // resumption is off: tickets are ignored
      if (type == handshake_type::key_update) return on_key_update(body, out);
      return unexpected(unexpected_message("unexpected post-handshake message"));
    case State::start:
      break;
  }
  return unexpected(unexpected_message("handshake message before ClientHello"));
}

Expected<void, TlsError> ClientHandshake::on_server_hello(ByteView body, ByteView message,
                                                          std::vector<HandshakeAction>& out) {
  WireReader r(body);
  uint16_t legacy_version, suite_id;
  ByteView random, sid, exts;
  uint8_t compression;
  if (!r.u16(legacy_version) || !r.bytes(32, random) || !r.vec8(sid) || !r.u16(suite_id) || !r.u8(compression))
    return unexpected(decode_error("ServerHello"));
  if (!r.done() && (!r.vec16(exts) || !r.done())) return unexpected(decode_error("ServerHello"));
  auto parsed = parse_extensions(exts);
  if (!parsed) return unexpected(parsed.error());
  const Extension* sv = find(*parsed, ext::supported_versions);
  if (!sv) {
    // A server that picked TLS 1.2 (or older) ends the handshake: this client only completes TLS 1.3.
    return unexpected(TlsError{TlsErrorKind::peer_incompatible, kRequiresTls13, alert::protocol_version});
  }
  WireReader svr(sv->body);
  uint16_t selected;
  if (!svr.u16(selected) || !svr.done()) return unexpected(decode_error("supported_versions"));
  if (selected != version::tls13) {
    if (selected == version::tls12 && hello_->tls13_offered())
      return unexpected(TlsError{TlsErrorKind::peer_incompatible, kRequiresTls13, alert::protocol_version});
    return unexpected(illegal("server selected an unoffered version"));
  }
  if (legacy_version != 0x0303) return unexpected(illegal("bad legacy version"));
  if (sid.size() != hello_->session_id.size() || !std::equal(sid.begin(), sid.end(), hello_->session_id.begin()))
    return unexpected(illegal("wrong session id echo"));
  if (compression != 0) return unexpected(illegal("compression selected"));
  const CipherSuite* suite = find_tls13_suite(suite_id);
  if (!suite || !in(config_->cipher_suites, suite_id) || !in(hello_->details.cipher_suites, suite_id))
    return unexpected(illegal("server selected an unoffered cipher suite"));

  if (std::equal(random.begin(), random.end(), kHelloRetryRandom)) {
    if (retried_) return unexpected(unexpected_message("second HelloRetryRequest"));
    return on_hello_retry(exts, message, suite_id, out);
  }
  if (retried_ && suite_id != retry_suite_) return unexpected(illegal("cipher suite changed after retry"));
  for (const auto& e : *parsed)
    if (e.type != ext::supported_versions && e.type != ext::key_share)
      return unexpected(TlsError::misbehaved("peer misbehaved: unsolicited ServerHello extension",
                                             alert::unsupported_extension));
  const Extension* ks = find(*parsed, ext::key_share);
  if (!ks) return unexpected(TlsError::misbehaved("peer misbehaved: missing key share", alert::missing_extension));
  WireReader kr(ks->body);
  uint16_t group;
  ByteView share;
  if (!kr.u16(group) || !kr.vec16(share) || !kr.done()) return unexpected(decode_error("key_share"));

  auto secret = complete_server_share(shares_, group, share);
  if (!secret) return unexpected(std::move(secret.error()));
  server_group_ = group;
  server_share_.assign(share.begin(), share.end());

  suite_ = suite;
  transcript_.start(suite->hash());
  transcript_.add(message);
  schedule_ = std::make_unique<KeySchedule>(*suite);
  schedule_->input_shared_secret(secret->view());
  Secret h = transcript_.current();
  client_hs_ = schedule_->client_handshake_traffic(h.view());
  server_hs_ = schedule_->server_handshake_traffic(h.view());
  out.push_back({HandshakeAction::install_read_key, {}, 0, server_hs_});
  state_ = State::wait_encrypted_extensions;
  return {};
}

Expected<void, TlsError> ClientHandshake::on_hello_retry(ByteView exts_block, ByteView message, uint16_t suite_id,
                                                         std::vector<HandshakeAction>& out) {
  auto exts = parse_extensions(exts_block);
  if (!exts) return unexpected(exts.error());
  std::optional<uint16_t> group;
  std::optional<Bytes> cookie;
  for (const auto& e : *exts) {
    WireReader r(e.body);
    if (e.type == ext::key_share) {
      uint16_t g;
      if (!r.u16(g) || !r.done()) return unexpected(decode_error("HelloRetryRequest key_share"));
      group = g;
    } else if (e.type == ext::cookie) {
      ByteView c;
      if (!r.vec16(c) || !r.done() || c.empty()) return unexpected(decode_error("cookie"));
      cookie = Bytes(c.begin(), c.end());
    } else if (e.type != ext::supported_versions) {
      return unexpected(TlsError::misbehaved("peer misbehaved: unsolicited HelloRetryRequest extension",
                                             alert::unsupported_extension));
    }
  }
  if (!group && !cookie) return unexpected(illegal("HelloRetryRequest changes nothing"));
  if (group) {
    if (shares_.contains_group(*group)) {
      if (!cookie) return unexpected(illegal("illegal HelloRetryRequest with offered group"));
    } else {
      if (hello_->plan && hello_->plan->fixed_x25519)
        return unexpected(TlsError::general("fixed X25519 key share cannot be retried with a different X25519 group"));
      if (!in(hello_->details.supported_groups, *group))
        return unexpected(illegal("illegal HelloRetryRequest with unoffered group"));
      auto fresh = retry_key_share(config_->groups, *group);
      if (!fresh) return unexpected(illegal("illegal HelloRetryRequest with unoffered group"));
      shares_ = std::move(*fresh);
    }
  }
  retried_ = true;
  retry_suite_ = suite_id;
  const CipherSuite* suite = find_tls13_suite(suite_id);
  transcript_.replace_with_message_hash(suite->hash());
  transcript_.add(message);

  HelloRetryInfo info{cookie, suite_id};
  auto ch = emit_client_hello(*hello_, &info, &shares_);
  if (!ch) return unexpected(std::move(ch.error()));
  last_client_hello_ = std::move(*ch);
  transcript_.add(last_client_hello_);
  if (!hello_->ccs_sent) {
    out.push_back({HandshakeAction::send_change_cipher_spec, {}, 0x0303, {}});
    hello_->ccs_sent = true;
  }
  send(last_client_hello_, out, 0x0303);
  return {};
}

Expected<void, TlsError> ClientHandshake::on_encrypted_extensions(ByteView body) {
  WireReader r(body);
  ByteView block;
  if (!r.vec16(block) || !r.done()) return unexpected(decode_error("EncryptedExtensions"));
  auto exts = parse_extensions(block);
  if (!exts) return unexpected(exts.error());
  for (const auto& e : *exts) {
    if (e.type == ext::key_share || e.type == ext::supported_versions || e.type == ext::pre_shared_key ||
        e.type == ext::signature_algorithms || e.type == ext::cookie)
      return unexpected(illegal("forbidden extension in EncryptedExtensions"));
    if (e.type == ext::alpn) {
      WireReader ar(e.body);
      ByteView list, name;
      if (!ar.vec16(list) || !ar.done()) return unexpected(decode_error("ALPN"));
      WireReader lr(list);
      if (!lr.vec8(name) || !lr.done() || name.empty()) return unexpected(illegal("ALPN must name one protocol"));
      std::string chosen(name.begin(), name.end());
      const auto& offered = hello_->details.alpn_protocols;
      if (std::find(offered.begin(), offered.end(), chosen) == offered.end())
        return unexpected(illegal("server chose an unoffered ALPN protocol"));
      alpn_ = chosen;
    }
  }
  state_ = State::wait_certificate_or_request;
  return {};
}

Expected<void, TlsError> ClientHandshake::on_certificate(ByteView body) {
  WireReader r(body);
  ByteView ctx, list;
  if (!r.vec8(ctx) || !r.vec24(list) || !r.done()) return unexpected(decode_error("Certificate"));
  if (!ctx.empty()) return unexpected(illegal("server Certificate has a request context"));
  WireReader lr(list);
  certificates_.clear();
  while (!lr.done()) {
    ByteView cert, exts;
    if (!lr.vec24(cert) || !lr.vec16(exts)) return unexpected(decode_error("CertificateEntry"));
    if (cert.empty()) return unexpected(decode_error("empty certificate"));
    certificates_.emplace_back(cert.begin(), cert.end());
  }
  if (certificates_.empty())
    return unexpected(TlsError::misbehaved("peer misbehaved: no server certificate", alert::decode_error));
  if (!config_->verifier) return unexpected(TlsError::general("no certificate verifier is configured"));
  auto v = config_->verifier->verify_server_certificate(certificates_, hello_->server_name, {});
  if (!v) return unexpected(std::move(v.error()));
  state_ = State::wait_certificate_verify;
  return {};
}

Expected<void, TlsError> ClientHandshake::on_compressed_certificate(ByteView body) {
  WireReader r(body);
  uint16_t algorithm;
  uint32_t length;
  ByteView compressed;
  if (!r.u16(algorithm) || !r.u24(length) || !r.vec24(compressed) || !r.done())
    return unexpected(decode_error("CompressedCertificate"));
  if (!hello_->details.certificate_compression_offered || !in(config_->certificate_decompressors, algorithm))
    return unexpected(illegal("unoffered certificate compression algorithm"));
  if (length == 0 || length > kMaxDecompressedCertificate)
    return unexpected(TlsError::misbehaved("peer misbehaved: compressed certificate too large", alert::bad_certificate));
  auto plain = decompress_certificate(algorithm, compressed, length);
  if (!plain)
    return unexpected(TlsError::misbehaved("peer misbehaved: certificate decompression failed", alert::bad_certificate));
  return on_certificate(*plain);
}

Expected<void, TlsError> ClientHandshake::on_certificate_verify(ByteView body) {
  WireReader r(body);
  uint16_t sig_scheme;
  ByteView signature;
  if (!r.u16(sig_scheme) || !r.vec16(signature) || !r.done()) return unexpected(decode_error("CertificateVerify"));
  // The verifier's schemes decide, not the advertised list: a plan may shape
  // signature_algorithms (Chrome's omits Ed25519) while its verifier takes more.
  if (!in(config_->verifier->supported_schemes(), sig_scheme))
    return unexpected(illegal("signature scheme not supported by the verifier"));
  static const char kContext[] = "TLS 1.3, server CertificateVerify";
  Secret h = transcript_.current();
  // 64 spaces, the context string with its 0 separator, the transcript hash.
  Bytes content(64 + sizeof(kContext) + h.size, 0x20);
  std::memcpy(content.data() + 64, kContext, sizeof(kContext));
  std::memcpy(content.data() + 64 + sizeof(kContext), h.bytes.data(), h.size);
  auto v = config_->verifier->verify_tls13_signature(content, certificates_.front(), sig_scheme, signature);
  if (!v) return unexpected(std::move(v.error()));
  return {};
}

Expected<void, TlsError> ClientHandshake::on_finished(ByteView body, std::vector<HandshakeAction>& out) {
  Secret h = transcript_.current();
  Secret expect = schedule_->finished_verify_data(server_hs_.view(), h.view());
  if (body.size() != expect.size || CRYPTO_memcmp(body.data(), expect.bytes.data(), expect.size) != 0)
    return unexpected(TlsError::misbehaved("peer misbehaved: Finished does not verify", alert::decrypt_error));
  Bytes fin_msg{handshake_type::finished, 0, 0, uint8_t(body.size())};
  fin_msg.insert(fin_msg.end(), body.begin(), body.end());
  transcript_.add(fin_msg);

  schedule_->input_master();
  Secret through_server_finished = transcript_.current();
  client_ap_ = schedule_->client_application_traffic(through_server_finished.view());
  server_ap_ = schedule_->server_application_traffic(through_server_finished.view());

  if (!hello_->ccs_sent) {
    out.push_back({HandshakeAction::send_change_cipher_spec, {}, 0x0303, {}});
    hello_->ccs_sent = true;
  }
  out.push_back({HandshakeAction::install_write_key, {}, 0, client_hs_});
  if (certificate_requested_) {
    // No client authentication: an empty Certificate.
    Bytes cert{handshake_type::certificate, 0, 0, 0};
    WireWriter w(cert);
    w.u8(uint8_t(certificate_request_context_.size()));
    w.bytes(certificate_request_context_);
    w.u24(0);
    size_t len = cert.size() - 4;
    kit::store_be24(&cert[1], uint32_t(len));
    transcript_.add(cert);
    send(cert, out);
  }
  Secret ch = transcript_.current();
  Secret verify = schedule_->finished_verify_data(client_hs_.view(), ch.view());
  Bytes fin{handshake_type::finished, 0, 0, uint8_t(verify.size)};
  fin.insert(fin.end(), verify.bytes.begin(), verify.bytes.begin() + long(verify.size));
  transcript_.add(fin);
  send(fin, out);
  out.push_back({HandshakeAction::install_write_key, {}, 0, client_ap_});
  out.push_back({HandshakeAction::install_read_key, {}, 0, server_ap_});
  out.push_back({HandshakeAction::handshake_complete, {}, 0, {}});
  client_hs_.wipe();
  server_hs_.wipe();
  state_ = State::connected;
  return {};
}

Expected<void, TlsError> ClientHandshake::on_key_update(ByteView body, std::vector<HandshakeAction>& out) {
  if (body.size() != 1 || body[0] > 1) return unexpected(illegal("bad KeyUpdate"));
  server_ap_ = schedule_->next_application_traffic(server_ap_.view());
  out.push_back({HandshakeAction::install_read_key, {}, 0, server_ap_});
  if (body[0] == 1) return initiate_key_update(false, out);
  return {};
}

Expected<void, TlsError> ClientHandshake::initiate_key_update(bool request_peer, std::vector<HandshakeAction>& out) {
  if (state_ != State::connected) return unexpected(TlsError::general("KeyUpdate before the handshake completed"));
  Bytes msg{handshake_type::key_update, 0, 0, 1, uint8_t(request_peer ? 1 : 0)};
  send(msg, out);
  client_ap_ = schedule_->next_application_traffic(client_ap_.view());
  out.push_back({HandshakeAction::install_write_key, {}, 0, client_ap_});
  return {};
}

}  // namespace qc::tls
