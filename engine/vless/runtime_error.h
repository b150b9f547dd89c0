#pragma once
// The error of the VLESS+REALITY+Vision client, its streams and UDP sessions.
// The display form is the message alone; wrapping variants show the inner
// error's message.

#include <iosfwd>
#include <string>
#include <variant>

#include "reality/error.h"
#include "vless/vision.h"
#include "vless/wire_error.h"
#include "vless/xudp.h"

namespace qc::vless {

struct VlessRealityVisionRuntimeError {
  enum class Kind {
    InvalidConfiguration,
    UnsupportedFingerprint,
    SocketProtectionRequired,
    ResponsePrefixTooLarge,
    XudpStreamClosed,
    XudpConsumerClosed,
    Reality,
    Vision,
    Wire,
    Xudp,
  };
  Kind kind = Kind::InvalidConfiguration;
  std::variant<std::monostate, reality::RealityError, VisionError, VlessWireError, XudpError> inner;

  VlessRealityVisionRuntimeError() = default;
  VlessRealityVisionRuntimeError(Kind k) : kind(k) {}  // NOLINT: implicit from the kind is intended
  VlessRealityVisionRuntimeError(reality::RealityError e) : kind(Kind::Reality), inner(std::move(e)) {}  // NOLINT
  VlessRealityVisionRuntimeError(VisionError e) : kind(Kind::Vision), inner(e) {}                        // NOLINT
  VlessRealityVisionRuntimeError(VlessWireError e) : kind(Kind::Wire), inner(e) {}                       // NOLINT
  VlessRealityVisionRuntimeError(XudpError e) : kind(Kind::Xudp), inner(e) {}                            // NOLINT

  std::string message() const;
  friend bool operator==(const VlessRealityVisionRuntimeError&, const VlessRealityVisionRuntimeError&) = default;
};

std::ostream& operator<<(std::ostream& out, const VlessRealityVisionRuntimeError& error);

}  // namespace qc::vless
