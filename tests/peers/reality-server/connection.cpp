/*
 * Serves one accepted TCP socket as a test REALITY/VLESS peer, and returns when that connection is
 * finished. TLS 1.3 runs over two memory BIOs that this code fills from the socket and drains back
 * to it. A ClientHello callback lets the handshake go on only when the client's token opens, and
 * then installs a certificate made for this connection. A refused handshake is replayed to a
 * loopback cover port and spliced to it. After the handshake, decrypted uplink bytes are parsed as
 * a VLESS request, then as Vision padded frames if the request asks for them, then sent to a
 * loopback TCP target or, for command 3, as XUDP frames to a UDP socket. Replies come back through
 * send_downlink, and named faults in the options change that path for tests.
 */
#include "connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "reality_gate.h"
#include "wire_util.h"

namespace reality_peer {
namespace {

// Every poll in this file waits at most this long, so a connection that stays quiet for 30 seconds
// ends the handshake read, the drain, the cover splice or the relay loop.
constexpr int kIdleMs = 30000;

// Per-connection record that the OpenSSL callbacks reach through the SSL's ex-data slot. checked
// and passed let handshake() tell a refused token, which goes to the cover site, from any other
// handshake failure; why holds the reason text for the event.
struct GateState {
  const ServerOptions* options = nullptr;
  Bytes raw_hello;
  bool checked = false;
  bool passed = false;
  std::string why;
};

// The slot is allocated once, on the first call, through a function-local static, and every
// connection shares it.
int gate_index() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Returns null when no GateState is attached; both callbacks then do nothing or fail.
GateState* gate_of(SSL* ssl) { return static_cast<GateState*>(SSL_get_ex_data(ssl, gate_index())); }

// Keeps a copy of the ClientHello exactly as received: the token's additional
// data is this message with the session id zeroed.
void message_callback(int write_p, int, int content_type, const void* buf, size_t length, SSL* ssl, void*) {
  // Only incoming handshake messages of at least 4 bytes (a type byte and a 3-byte length) are
  // looked at. Once a ClientHello is stored, later ones are ignored.
  GateState* gate = gate_of(ssl);
  if (!gate || write_p || content_type != SSL3_RT_HANDSHAKE || length < 4) return;
  const auto* bytes = static_cast<const std::uint8_t*>(buf);
  if (bytes[0] == SSL3_MT_CLIENT_HELLO && gate->raw_hello.empty()) gate->raw_hello.assign(bytes, bytes + length);
}

// The REALITY client's hello does not list Ed25519 among its signature
// algorithms (it imitates a browser), yet the REALITY certificate is Ed25519.
// Make the last offered scheme Ed25519 so OpenSSL can sign with that key; the
// transcript was hashed before this callback runs, so the handshake stays
// consistent with what the client sent.
void offer_ed25519(SSL* ssl) {
  const unsigned char* ext = nullptr;
  size_t length = 0;
  // ext points into OpenSSL's parsed hello. Its first two bytes are the list length, so the scheme
  // pairs start at offset 2, and at least 4 bytes means there is one scheme to overwrite.
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &ext, &length) || length < 4) return;
  for (size_t i = 2; i + 1 < length; i += 2)
    if (ext[i] == 0x08 && ext[i + 1] == 0x07) return;
  // If the scheme is already listed, nothing changes. Otherwise the last pair the client sent is
  // overwritten in place, through const_cast on OpenSSL's own buffer.
  auto* writable = const_cast<unsigned char*>(ext);
  writable[length - 2] = 0x08;
  writable[length - 1] = 0x07;
}

// Runs before OpenSSL chooses a certificate. Returning an error with an alert aborts the
// handshake, and handshake() then sees checked set without passed.
int client_hello_callback(SSL* ssl, int* alert, void*) {
  GateState* gate = gate_of(ssl);
  if (!gate) return SSL_CLIENT_HELLO_ERROR;
  // Set first, so every failure below counts as a refusal and leads to forward_to_cover, including
  // the certificate failures.
  gate->checked = true;
  const unsigned char* random = nullptr;
  const unsigned char* session_id = nullptr;
  const unsigned char* key_share = nullptr;
  size_t key_share_length = 0;
  SSL_client_hello_get0_random(ssl, &random);
  size_t session_id_length = SSL_client_hello_get0_session_id(ssl, &session_id);
  // A hello without a key_share extension is refused before any token work is done.
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &key_share, &key_share_length)) {
    gate->why = "no key_share";
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  // Receives the raw hello copy kept by message_callback together with the random, the session id
  // and the key share. It fills why on failure.
  auto token = open_reality_token(*gate->options, gate->raw_hello, random, session_id, session_id_length, key_share,
                                  key_share_length, gate->why);
  if (!token) {
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const unsigned char* name = nullptr;
  size_t name_length = 0;
  // Used when the client sends no server_name, or one too short to hold a name.
  std::string server_name = "reality.test";
  // The server_name extension holds a 2-byte list length, a 1-byte name type and a 2-byte name
  // length before the name, so skipping 5 bytes takes the first name. For "a.test" the extension
  // is 11 bytes and the name is bytes 5 to 10.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &name, &name_length) && name_length > 5)
    server_name.assign(reinterpret_cast<const char*>(name + 5), name_length - 5);
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  // The certificate and key are built from the token's auth_key and the name chosen above.
  if (!make_reality_certificate(token->auth_key, server_name, &cert, &key)) {
    gate->why = "certificate";
    return SSL_CLIENT_HELLO_ERROR;
  }
  // The auth key is wiped right after its only use.
  OPENSSL_cleanse(token->auth_key.data(), token->auth_key.size());
  // SSL_use_certificate and SSL_use_PrivateKey take their own references, so freeing the local
  // ones just below keeps the counts balanced on both paths.
  int ok = SSL_use_certificate(ssl, cert) == 1 && SSL_use_PrivateKey(ssl, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    gate->why = "install certificate";
    return SSL_CLIENT_HELLO_ERROR;
  }
  // Only done once a certificate is installed, so the signature scheme is adjusted only for
  // connections that passed.
  offer_ed25519(ssl);
  gate->passed = true;
  return SSL_CLIENT_HELLO_SUCCESS;
}

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
  if (address.ss_family == AF_INET6)
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  return false;
}

// Address and length ready for connect or sendto, with text as "host:port" for events.
struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;
};

// Address type 1/2/3 with the address bytes; names resolve only as "localhost"
// or as given with --resolve, which can also stand an IPv4 address for a loopback one.
bool make_target(const ServerOptions& options, std::uint8_t type, const std::uint8_t* address, std::size_t size,
                 std::uint16_t port, Target& out) {
  // Cleared first, so a refused lookup leaves no address from an earlier call; on_payload reuses
  // udp_target_ this way.
  out = Target{};
  // A domain name is lowercased and looked up among the --resolve names; a match becomes that IPv4
  // address, which must still be loopback.
  if (type == 2) {
    std::string name(reinterpret_cast<const char*>(address), size);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto mapped = options.names.find(name);
    if (mapped != options.names.end()) {
      auto& in = reinterpret_cast<sockaddr_in&>(out.address);
      in.sin_family = AF_INET;
      ::inet_pton(AF_INET, mapped->second.c_str(), &in.sin_addr);
      in.sin_port = htons(port);
      out.length = sizeof(sockaddr_in);
      out.text = name + ":" + std::to_string(port);
      return is_loopback(out.address);
    }
  }
  // An IPv4 literal whose dotted text is a --resolve key is replaced by the mapped address and
  // accepted at once, without the loopback test at the end.
  if (type == 1 && size == 4) {
    auto& in = reinterpret_cast<sockaddr_in&>(out.address);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, address, 4);
    in.sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    // An address given with --resolve stands for a loopback one too.
    char literal[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &in.sin_addr, literal, sizeof literal);
    auto mapped = options.names.find(literal);
    if (mapped != options.names.end()) {
      ::inet_pton(AF_INET, mapped->second.c_str(), &in.sin_addr);
      out.text = std::string(literal) + ":" + std::to_string(port);
      return true;
    }
  } else if (type == 3 && size == 16) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out.address);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, address, 16);
    in6.sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
  } else if (type == 2 && std::string(reinterpret_cast<const char*>(address), size) == "localhost") {
    auto& in = reinterpret_cast<sockaddr_in&>(out.address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
  } else {
    return false;
  }
  char text[INET6_ADDRSTRLEN] = "?";
  if (out.address.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(out.address).sin_addr, text, sizeof text);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6&>(out.address).sin6_addr, text, sizeof text);
  out.text = std::string(text) + ":" + std::to_string(port);
  return is_loopback(out.address);
}

// One object per accepted socket, driven from a single thread by run(). It owns fd_, target_fd_
// and the SSL.
class Connection {
 public:
  Connection(SSL_CTX* ctx, const ServerOptions& options, std::uint16_t cover_port, int fd)
      : options_(options), cover_port_(cover_port), fd_(fd) {
    // The SSL reads from rbio_, which read_client and relay fill, and writes to wbio_, which
    // flush_out drains. SSL_set_bio hands both BIOs to ssl_, so SSL_free releases them.
    ssl_ = SSL_new(ctx);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_accept_state(ssl_);
    gate_.options = &options_;
    // The callbacks find gate_ through this slot; gate_ lives exactly as long as the Connection.
    SSL_set_ex_data(ssl_, gate_index(), &gate_);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() {
    SSL_free(ssl_);
    if (target_fd_ >= 0) ::close(target_fd_);
    ::close(fd_);
  }

  void run() {
    // Under the no-handshake fault the socket is read and discarded without TLS until the client
    // closes or stays idle.
    if (options_.fault("no-handshake")) {
      // Told, so a test can wait for a client to have reached this server.
      emit_event("no-handshake-accepted");
      drain_until_closed();
      return;
    }
    // Relaying starts only after a successful handshake; every failure path has already emitted
    // its event.
    if (!handshake()) return;
    emit_event("reality-accepted");
    relay();
  }

 private:
  // ---- transport -------------------------------------------------------
  bool flush_out() {
    // Sends everything the SSL queued in wbio_ and returns true once it is empty; false means the
    // socket send failed.
    std::uint8_t buffer[16384];
    for (;;) {
      int n = BIO_read(wbio_, buffer, sizeof buffer);
      if (n <= 0) return true;
      if (!send_all(fd_, buffer, static_cast<std::size_t>(n))) return false;
    }
  }

  // One recv from the client into the TLS input; false at end or error.
  bool read_client(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    std::uint8_t buffer[16384];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    // Raw bytes are kept until the handshake ends, so a refused client can be replayed to the
    // cover site byte for byte.
    if (!handshake_done_) captured_.insert(captured_.end(), buffer, buffer + n);
    BIO_write(rbio_, buffer, static_cast<int>(n));
    return true;
  }

  void drain_until_closed() {
    std::uint8_t buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kIdleMs) <= 0) return;
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

  bool handshake() {
    for (;;) {
      // Clearing the error queue makes SSL_get_error reflect only this call.
      ERR_clear_error();
      int result = SSL_do_handshake(ssl_);
      if (result == 1) {
        handshake_done_ = true;
        // After success the captured bytes are no longer needed, and anything the SSL wrote, such
        // as its last flight, is sent.
        captured_.clear();
        return flush_out();
      }
      int error = SSL_get_error(ssl_, result);
      // Whatever the SSL produced is sent before waiting, because the client cannot answer until
      // it sees that output.
      if (error == SSL_ERROR_WANT_READ) {
        if (!flush_out() || !read_client(kIdleMs)) return false;
        continue;
      }
      // A refusal by the gate goes to the cover site; any other failure just ends the connection.
      if (gate_.checked && !gate_.passed) {
        emit_event("reality-refused " + gate_.why);
        forward_to_cover();
      } else {
        emit_event("handshake-failed");
      }
      return false;
    }
  }

  // The connection was not ours: replay what the client sent to the cover site
  // and splice the two until either side ends.
  void forward_to_cover() {
    int cover = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(cover_port_);
    // The whole capture is replayed, so the cover site sees the client's original ClientHello and
    // whatever followed it.
    if (::connect(cover, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !send_all(cover, captured_.data(), captured_.size())) {
      ::close(cover);
      return;
    }
    emit_event("forwarded-to-cover");
    std::uint8_t buffer[16384];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {cover, POLLIN, 0}};
      if (::poll(p, 2, kIdleMs) <= 0) break;
      bool done = false;
      // Whichever side is readable is copied to the other one. A zero or failed read, or a failed
      // send, ends the splice for both sides.
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !send_all(p[1 - i].fd, buffer, static_cast<std::size_t>(n))) done = true;
      }
      if (done) break;
    }
    ::close(cover);
  }

  // ---- relay loop --------------------------------------------------------
  void relay() {
    std::uint8_t buffer[16384];
    // Application data may have come in with the client's Finished.
    if (!pump_tls()) return;
    while (!finished_) {
      pollfd p[2] = {{fd_, static_cast<short>(client_eof_ ? 0 : POLLIN), 0}, {target_fd_, POLLIN, 0}};
      // The target slot is polled only once a target exists and has not ended. Before the VLESS
      // request is parsed, only the client is watched.
      int count = target_fd_ >= 0 && !target_eof_ ? 2 : 1;
      if (::poll(p, count, kIdleMs) <= 0) return;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
          client_eof_ = true;
          uplink_closed();
        } else {
          BIO_write(rbio_, buffer, static_cast<int>(n));
          if (!pump_tls()) return;
        }
      }
      if (count == 2 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (!read_target()) return;
      }
      // The loop ends when the client has ended and the target has ended or was never opened. A
      // client that closes before sending a request finishes at once.
      if (client_eof_ && (target_eof_ || target_fd_ < 0)) finished_ = true;
    }
  }

  // Decrypts every complete record buffered in rbio_ and passes each plaintext chunk to on_uplink.
  // It returns true when more input is needed.
  bool pump_tls() {
    std::uint8_t plain[16384];
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_, plain, sizeof plain);
      if (n > 0) {
        if (!on_uplink(plain, static_cast<std::size_t>(n))) return false;
        continue;
      }
      int error = SSL_get_error(ssl_, n);
      // Output is flushed on every non-data result, since a read can make the SSL queue records to
      // send.
      flush_out();
      if (error == SSL_ERROR_WANT_READ) return true;
      if (error == SSL_ERROR_ZERO_RETURN) {
        emit_event("client-close-notify");
        uplink_closed();
        return true;
      }
      emit_event("tls-read-failed");
      return false;
    }
  }

  // Runs once. A TCP target gets a write shutdown, so it sees the end of the request while its
  // replies still flow. UDP has no half-close, so target_eof_ stops polling the socket instead.
  void uplink_closed() {
    if (uplink_done_) return;
    uplink_done_ = true;
    if (target_fd_ >= 0 && !udp_) ::shutdown(target_fd_, SHUT_WR);
    if (udp_) target_eof_ = true;
  }

  // ---- VLESS request ----------------------------------------------------
  bool on_uplink(const std::uint8_t* data, std::size_t size) {
    if (request_parsed_) return on_uplink_vision(data, size);
    request_.insert(request_.end(), data, data + size);
    if (request_.size() < 18) return true;
    // With 18 addon bytes the command byte sits at offset 36, and the port starts at 37.
    std::size_t addons = request_[17];
    std::size_t at = 18 + addons;
    if (request_.size() < at + 1) return true;
    std::uint8_t command = request_[at];
    std::size_t end = at + 1;
    if (request_[0] != 0) { emit_event("vless-bad-version"); return false; }
    if (std::memcmp(request_.data() + 1, options_.user_id.data(), 16) != 0) {
      emit_event("vless-bad-user");
      return false;
    }
    // Vision is on only when the addons are exactly 18 bytes and their bytes from the third on
    // equal the flow name.
    vision_ = addons == 18 && std::memcmp(request_.data() + 20, "xtls-rprx-vision", 16) == 0;
    if (command == 1) {
      if (request_.size() < end + 3) return true;
      // The port is big-endian. The address is 4 bytes for type 1 and 16 for type 3; for type 2
      // its length comes from one extra byte (skip = 1).
      std::uint16_t port = static_cast<std::uint16_t>((request_[end] << 8) | request_[end + 1]);
      std::uint8_t type = request_[end + 2];
      std::size_t address = type == 1 ? 4 : type == 3 ? 16 : 0;
      std::size_t skip = 0;
      if (type == 2) {
        if (request_.size() < end + 4) return true;
        address = request_[end + 3];
        skip = 1;
      }
      // For type 2 "localhost" the header needs end + 3 + 1 + 9 bytes before the target is made.
      if (request_.size() < end + 3 + skip + address) return true;
      Target target;
      bool allowed = make_target(options_, type, request_.data() + end + 3 + skip, address, port, target);
      emit_event("vless-request command=1 vision=" + std::to_string(vision_) + " header=" +
                 std::to_string(end + 3 + skip + address) + " target=" + target.text);
      if (!allowed) { emit_event("target-refused"); return false; }
      // The socket family follows the target, so IPv4 and IPv6 targets both connect.
      target_fd_ = ::socket(target.address.ss_family, SOCK_STREAM, 0);
      if (::connect(target_fd_, reinterpret_cast<sockaddr*>(&target.address), target.length) != 0) {
        emit_event("target-connect-failed");
        return false;
      }
      end += 3 + skip + address;
    } else if (command == 3) {
      emit_event("vless-request command=3 vision=" + std::to_string(vision_) + " header=" + std::to_string(end));
      udp_ = true;
      // A dual-stack IPv6 socket (V6ONLY off) can send to IPv4 targets as mapped addresses.
      target_fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
      int off = 0;
      ::setsockopt(target_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    } else {
      emit_event("vless-bad-command");
      return false;
    }
    request_parsed_ = true;
    // Bytes after the header are already payload and go through the Vision parser in the same
    // call.
    Bytes rest(request_.begin() + static_cast<long>(end), request_.end());
    request_.clear();
    return rest.empty() || on_uplink_vision(rest.data(), rest.size());
  }

  // The client's padded frames, then plain bytes.
  bool on_uplink_vision(const std::uint8_t* data, std::size_t size) {
    // Without Vision, or once padding has ended, bytes go straight to on_payload.
    if (!vision_ || up_plain_) return on_payload(data, size);
    up_buffer_.insert(up_buffer_.end(), data, data + size);
    for (;;) {
      // The first frame has the 16-byte user id before a 5-byte header: command, 2-byte content
      // length and 2-byte padding length. A first frame with content 100 and padding 300 waits for
      // 16 + 5 + 100 + 300 = 421 bytes.
      std::size_t id = up_first_ ? 16 : 0;
      if (up_buffer_.size() < id + 5) return true;
      if (up_first_ && std::memcmp(up_buffer_.data(), options_.user_id.data(), 16) != 0) {
        emit_event("vision-uplink-bad-user");
        return false;
      }
      std::uint8_t command = up_buffer_[id];
      std::size_t content = (std::size_t{up_buffer_[id + 1]} << 8) | up_buffer_[id + 2];
      std::size_t padding = (std::size_t{up_buffer_[id + 3]} << 8) | up_buffer_[id + 4];
      if (up_buffer_.size() < id + 5 + content + padding) return true;
      emit_event("vision-uplink-frame command=" + std::to_string(command) + " content=" + std::to_string(content) +
                 " padding=" + std::to_string(padding) + " size=" + std::to_string(id + 5 + content + padding));
      Bytes payload(up_buffer_.begin() + static_cast<long>(id + 5), up_buffer_.begin() + static_cast<long>(id + 5 + content));
      up_buffer_.erase(up_buffer_.begin(), up_buffer_.begin() + static_cast<long>(id + 5 + content + padding));
      up_first_ = false;
      // The content is forwarded before the command is checked. Command 0 keeps padding on, while
      // 1 and 2 end it.
      if (!payload.empty() && !on_payload(payload.data(), payload.size())) return false;
      if (command > 2) { emit_event("vision-uplink-bad-command"); return false; }
      if (command != 0) {
        up_plain_ = true;
        Bytes rest;
        // Anything left after the frame that ends padding is plain payload.
        rest.swap(up_buffer_);
        return rest.empty() || on_payload(rest.data(), rest.size());
      }
    }
  }

  bool on_payload(const std::uint8_t* data, std::size_t size) {
    // For a TCP target the bytes are written straight through.
    if (!udp_) return send_all(target_fd_, data, size);
    xudp_buffer_.insert(xudp_buffer_.end(), data, data + size);
    for (;;) {
      if (xudp_buffer_.size() < 2) return true;
      // An XUDP frame is a 2-byte meta length and the meta (status at meta[2], option at meta[3]).
      // When option bit 0 is set, a 2-byte data length and the data follow. A whole frame must be
      // buffered before it is handled.
      std::size_t length = (std::size_t{xudp_buffer_[0]} << 8) | xudp_buffer_[1];
      if (length < 4 || xudp_buffer_.size() < 2 + length) return true;
      const std::uint8_t* meta = xudp_buffer_.data() + 2;
      std::uint8_t status = meta[2], option = meta[3];
      std::size_t frame = 2 + length;
      std::size_t data_length = 0;
      if (option & 1) {
        if (xudp_buffer_.size() < frame + 2) return true;
        data_length = (std::size_t{xudp_buffer_[frame]} << 8) | xudp_buffer_[frame + 1];
        if (xudp_buffer_.size() < frame + 2 + data_length) return true;
      }
      // A meta longer than 4 bytes carries network (only 2 is accepted), port, address type and
      // address. An IPv4 target makes a 12-byte meta.
      if (length > 4) {
        if (meta[4] != 2) { emit_event("xudp-bad-network"); return false; }
        std::uint16_t port = static_cast<std::uint16_t>((meta[5] << 8) | meta[6]);
        std::uint8_t type = meta[7];
        std::size_t skip = type == 2 ? 1 : 0;
        std::size_t address = type == 1 ? 4 : type == 3 ? 16 : type == 2 ? meta[8] : 0;
        if (!make_target(options_, type, meta + 8 + skip, address, port, udp_target_)) {
          emit_event("target-refused");
          return false;
        }
        // IPv4 targets go out of the dual-stack socket as mapped addresses.
        if (udp_target_.address.ss_family == AF_INET) {
          sockaddr_in v4 = reinterpret_cast<sockaddr_in&>(udp_target_.address);
          sockaddr_in6 v6{};
          v6.sin6_family = AF_INET6;
          v6.sin6_port = v4.sin_port;
          v6.sin6_addr.s6_addr[10] = 0xff;
          v6.sin6_addr.s6_addr[11] = 0xff;
          std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
          std::memcpy(&udp_target_.address, &v6, sizeof v6);
          udp_target_.length = sizeof v6;
        }
        // The target is kept for later frames that carry no address.
        have_udp_target_ = true;
      }
      emit_event("xudp-frame status=" + std::to_string(status) + " length=" + std::to_string(length) +
                 " data=" + std::to_string(data_length) + (length > 4 ? " target=" + udp_target_.text : ""));
      // Data is sent only once a target is known; otherwise the frame is still consumed and its
      // data dropped.
      if ((option & 1) && have_udp_target_)
        ::sendto(target_fd_, xudp_buffer_.data() + frame + 2, data_length, 0,
                 reinterpret_cast<sockaddr*>(&udp_target_.address), udp_target_.length);
      xudp_buffer_.erase(xudp_buffer_.begin(), xudp_buffer_.begin() + static_cast<long>(frame + ((option & 1) ? 2 + data_length : 0)));
      // Status 3 ends the UDP target and stops polling it.
      if (status == 3) target_eof_ = true;
    }
  }

  // ---- downlink -----------------------------------------------------------
  bool read_target() {
    std::uint8_t buffer[16384];
    if (udp_) {
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      ssize_t n = ::recvfrom(target_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
      // A failed recvfrom is ignored and the loop goes on. Each datagram is sent back as XUDP.
      if (n < 0) return true;
      return send_datagram(buffer, static_cast<std::size_t>(n), from);
    }
    ssize_t n = ::recv(target_fd_, buffer, sizeof buffer, 0);
    // A TCP target's end is passed on to the client through end_downlink.
    if (n <= 0) {
      target_eof_ = true;
      end_downlink();
      return true;
    }
    return send_downlink(buffer, static_cast<std::size_t>(n));
  }

  bool send_datagram(const std::uint8_t* data, std::size_t size, const sockaddr_storage& from) {
    // Builds frames in the same layout on_payload parses. The address part is network 2 and the
    // port, then type 1 with 4 bytes for a v4-mapped sender or type 3 with 16 bytes. An IPv4
    // sender gives a 12-byte meta and a frame of 2 + 12 + 2 + payload bytes.
    auto frame = [&](std::uint8_t status, std::uint8_t option, bool with_address, const std::uint8_t* payload,
                     std::size_t payload_size) {
      Bytes meta{0, 0, status, option};
      if (with_address) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
        meta.push_back(2);
        meta.push_back(static_cast<std::uint8_t>(ntohs(in6.sin6_port) >> 8));
        meta.push_back(static_cast<std::uint8_t>(ntohs(in6.sin6_port)));
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
          meta.push_back(1);
          meta.insert(meta.end(), in6.sin6_addr.s6_addr + 12, in6.sin6_addr.s6_addr + 16);
        } else {
          meta.push_back(3);
          meta.insert(meta.end(), in6.sin6_addr.s6_addr, in6.sin6_addr.s6_addr + 16);
        }
      }
      Bytes out{static_cast<std::uint8_t>(meta.size() >> 8), static_cast<std::uint8_t>(meta.size())};
      out.insert(out.end(), meta.begin(), meta.end());
      if (option & 1) {
        out.push_back(static_cast<std::uint8_t>(payload_size >> 8));
        out.push_back(static_cast<std::uint8_t>(payload_size));
        out.insert(out.end(), payload, payload + payload_size);
      }
      return out;
    };
    Bytes out;
    // The keepalive fault puts a status 4 frame carrying "ping" first.
    if (options_.fault("xudp-keepalive")) {
      Bytes ping = frame(4, 1, true, reinterpret_cast<const std::uint8_t*>("ping"), 4);
      out.insert(out.end(), ping.begin(), ping.end());
    }
    // The reply has status 2; the addressless fault leaves the sender address out.
    Bytes reply = frame(2, 1, !options_.fault("xudp-addressless"), data, size);
    out.insert(out.end(), reply.begin(), reply.end());
    // The xudp-end fault appends a status 3 frame with no data.
    if (options_.fault("xudp-end")) {
      Bytes end = frame(3, 0, false, nullptr, 0);
      out.insert(out.end(), end.begin(), end.end());
    }
    return send_downlink(out.data(), out.size());
  }

  Bytes padded_frame(std::uint8_t command, const std::uint8_t* content, std::size_t size, bool with_id) {
    std::uint8_t random[2];
    RAND_bytes(random, 2);
    // For example, random bytes 10 and 3 give 10 + 256 = 266 bytes of padding.
    std::size_t padding = random[0] + (random[1] & 1) * 256;  // 0..511
    Bytes out;
    if (with_id) {
      out.insert(out.end(), options_.user_id.begin(), options_.user_id.end());
      // The wrong-uuid fault flips the first id byte.
      if (options_.fault("wrong-uuid")) out[0] ^= 0xFF;
    }
    out.push_back(command);
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
    out.push_back(static_cast<std::uint8_t>(padding >> 8));
    out.push_back(static_cast<std::uint8_t>(padding));
    out.insert(out.end(), content, content + size);
    Bytes pad(padding);
    if (padding) RAND_bytes(pad.data(), static_cast<int>(padding));
    out.insert(out.end(), pad.begin(), pad.end());
    return out;
  }

  bool send_downlink(const std::uint8_t* data, std::size_t size) {
    Bytes out;
    // The 2-byte VLESS response header goes before the first downlink bytes, once.
    if (!prefix_sent_) {
      out = {0x00, 0x00};
      prefix_sent_ = true;
    }
    // With Vision, only the first write is padded: one frame with the user id and the data, then
    // an empty frame that ends padding. Every later write is plain.
    if (vision_ && !down_plain_) {
      // One padded frame with the data, then the frame that ends padding.
      std::uint8_t first = options_.fault("bad-padding") ? 3 : 0;
      Bytes a = padded_frame(first, data, size, true);
      // This fault sends the prefix and half of the first frame, then shuts the socket down and
      // ends the relay.
      if (options_.fault("mid-frame-close")) {
        out.insert(out.end(), a.begin(), a.begin() + static_cast<long>(a.size() / 2));
        ssl_write_all(out);
        emit_event("mid-frame-close");
        ::shutdown(fd_, SHUT_RDWR);
        finished_ = true;
        return false;
      }
      // The direct fault ends padding with command 2, after which downlink bytes bypass TLS and go
      // to the raw socket.
      bool direct = options_.fault("direct");
      Bytes b = padded_frame(direct ? 2 : 1, nullptr, 0, false);
      out.insert(out.end(), a.begin(), a.end());
      out.insert(out.end(), b.begin(), b.end());
      down_plain_ = true;
      if (!ssl_write_all(out)) return false;
      if (direct) {
        raw_downlink_ = true;
        emit_event("direct-switch");
      }
      return true;
    }
    out.insert(out.end(), data, data + size);
    if (raw_downlink_) return send_all(fd_, out.data(), out.size());
    return ssl_write_all(out);
  }

  bool ssl_write_all(const Bytes& out) {
    std::size_t pos = 0;
    bool short_records = options_.fault("short-reads");
    while (pos < out.size()) {
      // Under the short-reads fault, the first 200 bytes written on this connection go one byte
      // per record. After that, writes go in pieces of up to 16384 bytes.
      std::size_t piece = short_records && short_budget_ > 0 ? 1 : std::min<std::size_t>(16384, out.size() - pos);
      if (short_records && short_budget_ > 0) --short_budget_;
      int n = SSL_write(ssl_, out.data() + pos, static_cast<int>(piece));
      if (n <= 0) return false;
      pos += static_cast<std::size_t>(n);
      // Each record is flushed right away, so record boundaries reach the socket as written.
      if (!flush_out()) return false;
    }
    return true;
  }

  void end_downlink() {
    // close_notify is sent only while the downlink still runs through TLS. The write shutdown then
    // lets the client keep sending.
    if (!raw_downlink_) {
      SSL_shutdown(ssl_);
      flush_out();
    }
    ::shutdown(fd_, SHUT_WR);
  }

  const ServerOptions& options_;
  std::uint16_t cover_port_;
  int fd_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  GateState gate_;
  // Raw client bytes from before the handshake finished, kept for forward_to_cover.
  Bytes captured_;
  bool handshake_done_ = false;

  Bytes request_;
  bool request_parsed_ = false;
  bool vision_ = false;
  bool udp_ = false;
  // Set by the VLESS request: a TCP socket for command 1 or a UDP socket for command 3. The
  // destructor closes it.
  int target_fd_ = -1;
  Target udp_target_;
  bool have_udp_target_ = false;
  Bytes up_buffer_;
  bool up_first_ = true;
  bool up_plain_ = false;
  Bytes xudp_buffer_;

  bool prefix_sent_ = false;
  bool down_plain_ = false;
  bool raw_downlink_ = false;
  // How many one-byte records the short-reads fault still sends.
  int short_budget_ = 200;

  bool client_eof_ = false;
  bool target_eof_ = false;
  bool uplink_done_ = false;
  bool finished_ = false;
};

}  // namespace

// TLS 1.3 only, the X25519 group only and no session tickets. The message and ClientHello
// callbacks are set on the context, so every SSL made from it gets them.
SSL_CTX* make_reality_context(const ServerOptions&) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set1_groups_list(ctx, "X25519");
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_msg_callback(ctx, message_callback);
  SSL_CTX_set_client_hello_cb(ctx, client_hello_callback, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, select_web_alpn, nullptr);
  return ctx;
}

// Blocks until the connection is finished; the Connection destructor then closes the socket.
void serve_connection(SSL_CTX* ctx, const ServerOptions& options, std::uint16_t cover_port, int fd) {
  Connection connection(ctx, options, cover_port, fd);
  connection.run();
}

}  // namespace reality_peer
