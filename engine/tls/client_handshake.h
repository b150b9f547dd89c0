#pragma once
// The TLS 1.3 client handshake as a state machine without I/O: it is fed
// complete handshake messages and answers with actions (messages to send, keys
// to install). It knows nothing of records; the connection applies the actions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/expected.h"
#include "tls/client_config.h"
#include "tls/client_hello.h"
#include "tls/error.h"
#include "tls/key_schedule.h"
#include "tls/key_shares.h"

namespace qc::tls {

struct HandshakeAction {
  enum Kind { send_handshake, send_change_cipher_spec, install_read_key, install_write_key, handshake_complete };
  Kind kind;
  Bytes message;                 // send_handshake: the whole handshake message
  uint16_t record_version = 0x0303;  // send_handshake before any write key
  Secret secret;                 // install_*: the traffic secret
};

class ClientHandshake {
 public:
  static Expected<std::unique_ptr<ClientHandshake>, TlsError> create(std::shared_ptr<const ClientConfig> config,
                                                                    std::string server_name);
  ~ClientHandshake();

  // Emits the first ClientHello.
  Expected<void, TlsError> start(std::vector<HandshakeAction>& out);
  // One complete handshake message (4-byte header included).
  Expected<void, TlsError> handle(ByteView message, std::vector<HandshakeAction>& out);
  // The client's next application write secret (KeyUpdate it sends itself).
  Expected<void, TlsError> initiate_key_update(bool request_peer_update, std::vector<HandshakeAction>& out);

  bool complete() const { return state_ == State::connected; }
  // True from the ClientHello until the server's Finished: change_cipher_spec records are accepted.
  bool accepts_change_cipher_spec() const { return state_ != State::start && state_ != State::connected; }

  // What the handshake negotiated and saw; empty or zero until known.
  uint16_t cipher_suite() const { return suite_ ? suite_->id : 0; }
  uint16_t key_exchange_group() const { return server_group_; }
  ByteView server_key_share() const { return server_share_; }
  const std::optional<std::string>& alpn_protocol() const { return alpn_; }
  const std::vector<Bytes>& server_certificates() const { return certificates_; }
  // The last ClientHello message as sent (after the finalizer).
  ByteView client_hello() const { return last_client_hello_; }
  bool retried() const { return retried_; }

 private:
  enum class State { start, wait_server_hello, wait_encrypted_extensions, wait_certificate_or_request,
                     wait_certificate, wait_certificate_verify, wait_finished, connected };
  ClientHandshake() = default;

  Expected<void, TlsError> on_server_hello(ByteView body, ByteView message, std::vector<HandshakeAction>& out);
  Expected<void, TlsError> on_hello_retry(ByteView body, ByteView message, uint16_t suite_id,
                                          std::vector<HandshakeAction>& out);
  Expected<void, TlsError> on_encrypted_extensions(ByteView body);
  Expected<void, TlsError> on_certificate(ByteView body);
  Expected<void, TlsError> on_compressed_certificate(ByteView body);
  Expected<void, TlsError> on_certificate_verify(ByteView body);
  Expected<void, TlsError> on_finished(ByteView body, std::vector<HandshakeAction>& out);
  Expected<void, TlsError> on_key_update(ByteView body, std::vector<HandshakeAction>& out);
  void send(ByteView message, std::vector<HandshakeAction>& out, uint16_t record_version = 0x0303);

  State state_ = State::start;
  std::shared_ptr<const ClientConfig> config_;
  std::optional<ClientHelloInput> hello_;
  OfferedKeyShares shares_;
  Bytes last_client_hello_;
  bool retried_ = false;
  uint16_t retry_suite_ = 0;
  bool certificate_requested_ = false;
  Bytes certificate_request_context_;

  const CipherSuite* suite_ = nullptr;
  std::unique_ptr<KeySchedule> schedule_;
  TranscriptHash transcript_;
  Secret client_hs_, server_hs_, client_ap_, server_ap_;
  uint16_t server_group_ = 0;
  Bytes server_share_;
  std::optional<std::string> alpn_;
  std::vector<Bytes> certificates_;
};

}  // namespace qc::tls
