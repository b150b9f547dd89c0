// Decoders of server bytes: TCP responses, UDP messages, varints, Salamander.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hysteria2/salamander.h"
#include "hysteria2/tcp_frames.h"
#include "hysteria2/udp_message.h"
#include "hysteria2/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qc::hysteria2;
  std::span<const std::uint8_t> input(data, size);
  // A decoded response must leave rest as the exact tail of the input, so its end pointer has to
  // equal the input's end.
  auto response = decode_tcp_response(input);
  if (auto* decoded = std::get_if<DecodedTcpResponse>(&response)) {
    if (decoded->response.status > 1 || decoded->response.padding.size() > kMaxPaddingBytes ||
        decoded->response.message.size() > kMaxResponseMessageBytes ||
        decoded->rest.data() + decoded->rest.size() != data + size) {
      __builtin_trap();
    }
  }
  auto message = decode_udp_message(input);
  if (auto* view = std::get_if<UdpMessage>(&message)) {
    auto encoded = view->encode();
    if (!encoded || encoded->size() > size) __builtin_trap();
  }
  // Varint decoding starts in the middle of the input, so the fuzzer exercises offsets other than
  // 0.
  std::size_t cursor = size / 2;
  (void)decode_varint_at(input, cursor);
  static const SalamanderKey key(qc::core::SecretString(std::string_view("fuzz")));
  auto restored = key.deobfuscate(input);
  if (restored && restored->size() + kSalamanderSaltBytes != size) __builtin_trap();
  return 0;
}
