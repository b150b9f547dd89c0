#pragma once
// The data plane's error. Its display form is the message alone; a wrapping
// variant shows the wrapped error's message (an outbound client's error is
// carried by its message, so no client type reaches this header).

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>

#include "contract/errors.h"

namespace qc::contract {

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
    Outbound,
    Direct,
  };

  TunRuntimeError() : kind_(Kind::ConfigInvalid) {}
  TunRuntimeError(Kind kind) : kind_(kind) {}  // NOLINT: a plain variant converts implicitly

  static TunRuntimeError network(NetworkContractError error) { return TunRuntimeError(Kind::Network, error); }
  static TunRuntimeError direct(DirectError error) { return TunRuntimeError(Kind::Direct, error); }
  // A proxy client's own error (VLESS, Hysteria 2, ...), shown by its message.
  static TunRuntimeError outbound(std::string message) { return TunRuntimeError(Kind::Outbound, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  std::string message() const;

  friend bool operator==(const TunRuntimeError&, const TunRuntimeError&) = default;

 private:
  using Inner = std::variant<std::monostate, NetworkContractError, DirectError, std::string>;
  TunRuntimeError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  Inner inner_;
};

std::ostream& operator<<(std::ostream& out, const TunRuntimeError& error);

}  // namespace qc::contract
