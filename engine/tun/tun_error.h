#pragma once
// The data plane's error. Its display form is the message alone; a wrapping
// variant shows the wrapped error's message.

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include "contract/errors.h"
#include "hysteria2/runtime_error.h"

namespace qc::tun {

class TunRuntimeError {
 public:
  enum class Kind : std::uint8_t {
    ConfigInvalid,
    EngineSetup,
    PacketInvalid,
    Failed,
    Closed,
    RandomnessUnavailable,
    TcpRelay,
    Idle,
    BlockedByPolicy,
    PoolReplaced,
    Network,
    Vless,
    Hysteria2,
    Direct,
  };

  TunRuntimeError() : kind_(Kind::ConfigInvalid) {}
  TunRuntimeError(Kind kind) : kind_(kind) {}  // NOLINT: a plain variant converts implicitly
  static TunRuntimeError network(contract::NetworkContractError error) { return TunRuntimeError(Kind::Network, error); }
  static TunRuntimeError direct(contract::DirectError error) { return TunRuntimeError(Kind::Direct, error); }
  static TunRuntimeError hysteria2(hysteria2::Hysteria2RuntimeError error) {
    return TunRuntimeError(Kind::Hysteria2, error);
  }
  // The VLESS client's error, carried by its message (the client's type stays
  // out of this header so the data plane builds without that client).
  static TunRuntimeError vless(std::string message) { return TunRuntimeError(Kind::Vless, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;
  friend bool operator==(const TunRuntimeError&, const TunRuntimeError&) = default;

 private:
  using Inner = std::variant<std::monostate, contract::NetworkContractError, contract::DirectError,
                             hysteria2::Hysteria2RuntimeError, std::string>;
  TunRuntimeError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  Inner inner_;
};

std::ostream& operator<<(std::ostream& out, const TunRuntimeError& error);

}  // namespace qc::tun
