/*
 * Maps each error kind to a fixed message. For the wrapping kinds it defers to the message of the
 * error held in inner, which the matching converting constructor stores. Streaming an error writes
 * that message alone.
 */
#include "vless/runtime_error.h"

#include <ostream>

namespace qc::vless {

std::string VlessRealityVisionRuntimeError::message() const {
  switch (kind) {
    case Kind::InvalidConfiguration: return "VLESS REALITY Vision runtime configuration is invalid";
    case Kind::UnsupportedFingerprint: return "the requested REALITY fingerprint is not supported";
    case Kind::SocketProtectionRequired: return "platform socket protection is required";
    case Kind::ResponsePrefixTooLarge: return "VLESS response prefix exceeds the safe limit";
    case Kind::XudpStreamClosed: return "VLESS XUDP stream closed unexpectedly";
    case Kind::XudpConsumerClosed: return "VLESS XUDP response consumer is closed";
    case Kind::Reality: return std::get<reality::RealityError>(inner).message();
    case Kind::Vision: return std::string(vless::message(std::get<VisionError>(inner)));
    case Kind::Wire: return std::string(vless::message(std::get<VlessWireError>(inner)));
    case Kind::Xudp: return std::string(vless::message(std::get<XudpError>(inner)));
  }
  // Reached only for a kind value outside the enumerators, since every named kind returns above.
  return "VLESS runtime error";
}

std::ostream& operator<<(std::ostream& out, const VlessRealityVisionRuntimeError& error) {
  return out << error.message();
}

}  // namespace qc::vless
