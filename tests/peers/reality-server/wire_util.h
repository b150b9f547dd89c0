/*
 * Shared low-level helpers for the REALITY test server: a blocking send loop, a loopback listener
 * that reports its real port, an ALPN callback, hex, UUID and unpadded base64url conversion, and
 * event lines written to stdout one at a time. Each function is independent and holds no state
 * apart from the mutex in emit_event.
 */
#pragma once
// Small helpers shared by the test server's files: blocking socket I/O,
// hex/base64url and a UUID parser, written without the engine's code.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace reality_peer {

using Bytes = std::vector<std::uint8_t>;

// Loops until every byte is sent; EINTR retries, while any other error or a zero-byte send returns
// false. MSG_NOSIGNAL makes a closed peer an error rather than a SIGPIPE.
inline bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A listening TCP socket on 127.0.0.1 (port 0: any free port); -1 on failure.
inline int listen_loopback(std::uint16_t port, std::uint16_t& bound) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0) {
    ::close(listener);
    return -1;
  }
  // With port 0 the kernel picks the port, so it is read back from the bound socket to fill
  // `bound`.
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  bound = ntohs(address.sin_port);
  return listener;
}

// ALPN like a web server: "h2" when offered, else "http/1.1".
inline int select_web_alpn(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
                           unsigned int in_length, void*) {
  // Length-prefixed wire format. SSL_select_next_proto takes the first entry of this list that the
  // client also offered, so h2 wins over http/1.1.
  static const unsigned char preferred[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_length, preferred, sizeof preferred, in, in_length) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool parse_hex(std::string_view text, Bytes& out) {
  // Odd lengths are rejected. On a bad digit `out` keeps the bytes decoded so far. Example: "0aF1"
  // gives {0x0a, 0xf1}.
  if (text.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

inline bool parse_uuid(std::string_view text, std::array<std::uint8_t, 16>& out) {
  // Dashes are dropped wherever they appear, so their positions are not checked; only the 32 hex
  // digits are.
  std::string digits;
  for (char c : text)
    if (c != '-') digits.push_back(c);
  Bytes bytes;
  if (digits.size() != 32 || !parse_hex(digits, bytes)) return false;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

inline std::string base64url(const std::uint8_t* data, std::size_t size) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Bits shifted past the top of `acc` are lost harmlessly, because only the lowest `bits` + 6
    // bits are ever read.
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 63]);
    }
  }
  // The leftover bits are padded with zeros and no '=' is added. Example: the byte 0x01 gives 'A'
  // from its top six bits, then 'Q' from 01 shifted left by 4.
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  return out;
}

inline bool parse_base64url(std::string_view text, Bytes& out) {
  out.clear();
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = (c >= 'A' && c <= 'Z') ? c - 'A' : (c >= 'a' && c <= 'z') ? c - 'a' + 26
          : (c >= '0' && c <= '9') ? c - '0' + 52 : c == '-' ? 62 : c == '_' ? 63 : -1;
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Fewer than 8 bits left at the end are dropped. Example: "AQ" decodes to the single byte
    // 0x01.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return true;
}

// Event lines on stdout are how tests observe the server; one writer at a time.
inline void emit_event(const std::string& line) {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  // The flush makes each line visible at once to a test reading the pipe.
  std::fprintf(stdout, "event %s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace reality_peer
