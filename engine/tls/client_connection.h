#pragma once
// A TLS 1.3 client connection without I/O: the handshake state machine joined
// to the record layer. The owner reads one record at a time from its transport
// (header, then exactly the body) and hands it to process_record; it writes out
// whatever take_output returns.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kit/expected.h"
#include "tls/client_config.h"
#include "tls/client_handshake.h"
#include "tls/error.h"
#include "tls/record_layer.h"

namespace qc::tls {

class ClientConnection {
 public:
  // Calls the customizer, builds the first ClientHello and queues it.
  static Expected<std::unique_ptr<ClientConnection>, TlsError> create(std::shared_ptr<const ClientConfig> config,
                                                                     std::string server_name);

  // One complete record: 5-byte header and the body it announces. The body is
  // decrypted in place. On a failure a fatal alert is queued and the error
  // stays: every later call answers it again.
  Expected<void, TlsError> process_record(std::span<uint8_t> record);

  // Encrypted (or, early on, plain) bytes to write to the transport.
  bool has_output() const { return !output_.empty(); }
  Bytes take_output();
  void take_output_into(Bytes& out);

  bool handshake_complete() const { return handshake_->complete(); }
  // Queues application data as records of at most 16384 bytes.
  Expected<void, TlsError> write(ByteView plaintext);
  // Copies received application data; returns the count.
  size_t read(std::span<uint8_t> out);
  size_t plaintext_available() const { return plaintext_.size() - plaintext_pos_; }
  // close_notify received: no more application data will come.
  bool peer_closed() const { return peer_closed_; }
  void send_close_notify();
  Expected<void, TlsError> initiate_key_update(bool request_peer_update);

  // Negotiated values and what the handshake saw.
  const ClientHandshake& handshake() const { return *handshake_; }
  uint16_t protocol_version() const { return handshake_complete() ? 0x0304 : 0; }

 private:
  ClientConnection() = default;
  Expected<void, TlsError> apply(std::vector<HandshakeAction>& actions);
  Expected<void, TlsError> handle_plaintext(uint8_t type, std::span<uint8_t> data);
  Expected<void, TlsError> handle_handshake_bytes(ByteView data);
  Expected<void, TlsError> fail(TlsError error);
  void queue_alert(uint8_t description);

  std::shared_ptr<const ClientConfig> config_;
  std::unique_ptr<ClientHandshake> handshake_;
  RecordProtection read_;
  RecordProtection write_;
  Bytes output_;
  Bytes handshake_buffer_;
  Bytes plaintext_;
  size_t plaintext_pos_ = 0;
  bool peer_closed_ = false;
  bool close_sent_ = false;
  bool read_key_changed_ = false;
  std::optional<TlsError> failed_;
};

}  // namespace qc::tls
