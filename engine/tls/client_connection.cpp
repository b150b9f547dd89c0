/*
 * Drives a ClientHandshake and two RecordProtection states without doing any I/O. create builds
 * the handshake, starts it and applies its actions, which queue the first ClientHello in output_.
 * process_record checks each record's framing, decrypts it once read keys are active, and routes
 * the plaintext. Handshake bytes are reassembled and fed to the handshake one message at a time,
 * and its actions send records or install keys; application data is buffered for read. The first
 * error is kept in failed_ and queues one alert, and process_record, write and initiate_key_update
 * return it on every later call.
 */
#include "tls/client_connection.h"

#include <algorithm>
#include <cstring>

#include "kit/big_endian.h"

namespace qc::tls {
namespace {
// Cap on one handshake message body; it also bounds how many unfinished bytes handshake_buffer_
// may hold.
constexpr size_t kMaxHandshakeMessage = 256 * 1024;
}

Expected<std::unique_ptr<ClientConnection>, TlsError> ClientConnection::create(
    std::shared_ptr<const ClientConfig> config, std::string server_name) {
  // The constructor is private, so connections are made only here.
  std::unique_ptr<ClientConnection> c(new ClientConnection());
  // config_ keeps its own reference because config is moved into the handshake on the next line.
  c->config_ = config;
  auto hs = ClientHandshake::create(std::move(config), std::move(server_name));
  if (!hs) return unexpected(std::move(hs.error()));
  c->handshake_ = std::move(*hs);
  std::vector<HandshakeAction> actions;
  if (auto r = c->handshake_->start(actions); !r) return unexpected(std::move(r.error()));
  if (auto r = c->apply(actions); !r) return unexpected(std::move(r.error()));
  return c;
}

// Swaps instead of copying, which leaves output_ empty for new records.
Bytes ClientConnection::take_output() {
  Bytes out;
  out.swap(output_);
  return out;
}

void ClientConnection::take_output_into(Bytes& out) {
  out.insert(out.end(), output_.begin(), output_.end());
  output_.clear();
}

// Level 2 (fatal) for every description except close_notify, which is sent at level 1. Once write
// keys exist the alert is sealed, and a sealing error is ignored; before that it goes out as a
// plain record with version 0x0303.
void ClientConnection::queue_alert(uint8_t description) {
  uint8_t body[2] = {2, description};  // fatal, except close_notify
  if (description == alert::close_notify) body[0] = 1;
  if (write_.active())
    (void)write_.seal(kAlert, body, output_);
  else
    append_plain_record(kAlert, 0x0303, body, output_);
}

// Only the first failure queues an alert and is remembered. No alert goes out when the alert code
// is 0xFF, when the peer sent the alert, or when the error kind is closed.
Expected<void, TlsError> ClientConnection::fail(TlsError error) {
  if (!failed_) {
    if (error.alert != 0xFF && error.kind != TlsErrorKind::alert_received && error.kind != TlsErrorKind::closed)
      queue_alert(error.alert);
    failed_ = error;
  }
  return unexpected(std::move(error));
}

// Handshake messages are sealed in chunks of at most kMaxPlaintext once write keys exist; before
// that each goes as one plain record with the version the handshake chose. Installing a read key
// sets read_key_changed_, which handle_handshake_bytes uses to reject a message that crosses the
// key switch.
Expected<void, TlsError> ClientConnection::apply(std::vector<HandshakeAction>& actions) {
  for (auto& a : actions) {
    switch (a.kind) {
      case HandshakeAction::send_handshake:
        if (write_.active()) {
          for (size_t off = 0; off < a.message.size(); off += kMaxPlaintext) {
            size_t n = std::min(kMaxPlaintext, a.message.size() - off);
            if (auto r = write_.seal(kHandshake, ByteView(a.message).subspan(off, n), output_); !r) return r;
          }
        } else {
          append_plain_record(kHandshake, a.record_version, a.message, output_);
        }
        break;
      case HandshakeAction::send_change_cipher_spec: {
        const uint8_t one = 1;
        append_plain_record(kChangeCipherSpec, 0x0303, ByteView(&one, 1), output_);
        break;
      }
      case HandshakeAction::install_read_key:
        read_.install(*find_tls13_suite(handshake_->cipher_suite()), a.secret, false);
        read_key_changed_ = true;
        break;
      case HandshakeAction::install_write_key:
        write_.install(*find_tls13_suite(handshake_->cipher_suite()), a.secret, true);
        break;
      case HandshakeAction::handshake_complete:
        break;
    }
  }
  return {};
}

Expected<void, TlsError> ClientConnection::process_record(std::span<uint8_t> record) {
  if (failed_) return unexpected(*failed_);
  // Only the first kRecordHeaderSize bytes go to the parser, or fewer if the record is shorter.
  auto header = parse_record_header(ByteView(record.data(), std::min(record.size(), kRecordHeaderSize)));
  if (!header) return fail(std::move(header.error()));
  // The span must be exactly one record: a header announcing 20 bytes needs a span of 25.
  if (record.size() != kRecordHeaderSize + header->length)
    return fail(TlsError::decode("record length does not match its header"));
  std::span<uint8_t> body = record.subspan(kRecordHeaderSize);

  // change_cipher_spec is checked before any decryption and dropped when the handshake accepts it;
  // the body must be the single byte 1.
  if (header->type == kChangeCipherSpec) {
    if (!handshake_->accepts_change_cipher_spec() || body.size() != 1 || body[0] != 1)
      return fail(TlsError::misbehaved("peer misbehaved: unexpected change_cipher_spec", alert::unexpected_message));
    return {};
  }
  // After close_notify, every record except change_cipher_spec fails.
  if (peer_closed_) return fail(TlsError::misbehaved("peer misbehaved: data after close_notify", alert::unexpected_message));
  if (read_.active()) {
    // open decrypts in place and yields the inner content type, which replaces the header type for
    // routing.
    auto opened = read_.open(*header, ByteView(record.data(), kRecordHeaderSize), body);
    if (!opened) return fail(std::move(opened.error()));
    return handle_plaintext(opened->type, opened->plaintext);
  }
  // Without read keys, plaintext records may not carry application data and are capped at
  // kMaxPlaintext.
  if (header->type == kApplicationData)
    return fail(TlsError::misbehaved("peer misbehaved: application data before keys", alert::unexpected_message));
  if (body.size() > kMaxPlaintext)
    return fail(TlsError::misbehaved("peer misbehaved: plaintext record too long", alert::record_overflow));
  return handle_plaintext(header->type, body);
}

Expected<void, TlsError> ClientConnection::handle_plaintext(uint8_t type, std::span<uint8_t> data) {
  // A handshake message left partly in handshake_buffer_ must be finished before any other record
  // type arrives.
  if (type != kHandshake && !handshake_buffer_.empty())
    return fail(TlsError::misbehaved("peer misbehaved: handshake message interleaved", alert::unexpected_message));
  switch (type) {
    case kHandshake:
      if (data.empty()) return fail(TlsError::misbehaved("peer misbehaved: empty handshake record", alert::unexpected_message));
      return handle_handshake_bytes(data);
    case kAlert: {
      if (data.size() != 2) return fail(TlsError::decode("invalid message: alert"));
      if (data[1] == alert::close_notify) {
        peer_closed_ = true;
        return {};
      }
      // Any alert other than close_notify and 90 ends the connection as alert_received, so fail
      // sends no alert back.
      if (data[1] == 90) return {};  // user_canceled: a warning, close_notify follows
      return fail(TlsError{TlsErrorKind::alert_received, "received fatal alert: " + std::to_string(data[1]), data[1]});
    }
    case kApplicationData:
      if (!handshake_->complete())
        return fail(TlsError::misbehaved("peer misbehaved: application data during handshake", alert::unexpected_message));
      // Once read has drained the buffer it is reset before appending, so consumed bytes are not
      // kept.
      if (plaintext_pos_ == plaintext_.size()) {
        plaintext_.clear();
        plaintext_pos_ = 0;
      }
      plaintext_.insert(plaintext_.end(), data.begin(), data.end());
      return {};
    default:
      return fail(TlsError::misbehaved("peer misbehaved: unexpected record type", alert::unexpected_message));
  }
}

Expected<void, TlsError> ClientConnection::handle_handshake_bytes(ByteView data) {
  handshake_buffer_.insert(handshake_buffer_.end(), data.begin(), data.end());
  size_t pos = 0;
  // Each message starts with a 4-byte header: a type byte, then a 24-bit big-endian body length.
  // For the header 08 00 00 0A the message is 14 bytes, and the loop waits until all 14 are
  // buffered.
  while (handshake_buffer_.size() - pos >= 4) {
    const uint8_t* h = handshake_buffer_.data() + pos;
    size_t len = kit::load_be24(h + 1);
    // Checked before waiting for the body, so an oversized length fails at once.
    if (len > kMaxHandshakeMessage)
      return fail(TlsError::misbehaved("peer misbehaved: handshake message too large", alert::unexpected_message));
    if (handshake_buffer_.size() - pos < 4 + len) break;
    // A key change must fall on a record boundary (RFC 8446, section 5.1).
    if (read_key_changed_)
      return fail(TlsError::misbehaved("peer misbehaved: handshake message spans a key change", alert::unexpected_message));
    std::vector<HandshakeAction> actions;
    auto r = handshake_->handle(ByteView(h, 4 + len), actions);
    pos += 4 + len;
    if (!r) return fail(std::move(r.error()));
    // Cleared before apply, so the flag reflects only a key installed by this message.
    read_key_changed_ = false;
    if (auto a = apply(actions); !a) return fail(std::move(a.error()));
  }
  // Unfinished leftovers may not exceed one maximal message plus its header.
  if (handshake_buffer_.size() - pos > kMaxHandshakeMessage + 4)
    return fail(TlsError::misbehaved("peer misbehaved: handshake message too large", alert::unexpected_message));
  handshake_buffer_.erase(handshake_buffer_.begin(), handshake_buffer_.begin() + long(pos));
  // Bytes left over after a read key change came under the old key, so they fail as well.
  if (read_key_changed_ && !handshake_buffer_.empty())
    return fail(TlsError::misbehaved("peer misbehaved: handshake message spans a key change", alert::unexpected_message));
  read_key_changed_ = false;
  return {};
}

// Split into records of at most kMaxPlaintext. A seal error returns at once, and chunks sealed
// before it stay queued.
Expected<void, TlsError> ClientConnection::write(ByteView plaintext) {
  if (failed_) return unexpected(*failed_);
  if (!handshake_complete()) return unexpected(TlsError::general("handshake is not complete"));
  if (close_sent_) return unexpected(TlsError::general("close_notify was sent"));
  for (size_t off = 0; off < plaintext.size(); off += kMaxPlaintext) {
    size_t n = std::min(kMaxPlaintext, plaintext.size() - off);
    if (auto r = write_.seal(kApplicationData, plaintext.subspan(off, n), output_); !r) return r;
  }
  return {};
}

// Returns 0 when nothing is buffered or out is empty. The buffer resets once it is fully consumed.
size_t ClientConnection::read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), plaintext_available());
  if (n) std::memcpy(out.data(), plaintext_.data() + plaintext_pos_, n);
  plaintext_pos_ += n;
  if (plaintext_pos_ == plaintext_.size()) {
    plaintext_.clear();
    plaintext_pos_ = 0;
  }
  return n;
}

// Sends close_notify at most once; after it, write is refused.
void ClientConnection::send_close_notify() {
  if (close_sent_) return;
  close_sent_ = true;
  queue_alert(alert::close_notify);
}

// The handshake's actions are applied in order. Errors here are returned without being recorded in
// failed_.
Expected<void, TlsError> ClientConnection::initiate_key_update(bool request_peer_update) {
  if (failed_) return unexpected(*failed_);
  std::vector<HandshakeAction> actions;
  if (auto r = handshake_->initiate_key_update(request_peer_update, actions); !r) return r;
  return apply(actions);
}

}  // namespace qc::tls
