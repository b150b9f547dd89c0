/*
 * Turns each kind of TUN runtime error into its text. Plain kinds have fixed wording, while
 * wrapped kinds (Network, Direct, Hysteria2, Vless) read their text from the inner error held in
 * inner_. The stream operator prints the same text.
 */
#include "tun/tun_error.h"

namespace qc::tun {

std::string TunRuntimeError::message() const {
  switch (kind_) {
    case Kind::ConfigInvalid: return "TUN runtime configuration is invalid";
    case Kind::EngineSetup: return "TUN packet engine setup failed";
    case Kind::PacketInvalid: return "TUN packet is invalid";
    case Kind::Failed: return "TUN runtime has failed";
    case Kind::Closed: return "TUN runtime is closed";
    case Kind::RandomnessUnavailable: return "secure randomness is unavailable";
    case Kind::TcpRelay: return "TCP relay failed";
    case Kind::Idle: return "TCP proxy session became idle";
    case Kind::BlockedByPolicy: return "connection blocked by routing policy";
    case Kind::PoolReplaced: return "connection ended because its pool was replaced";
    // For each wrapped kind, inner_ must hold the matching variant alternative; otherwise std::get
    // throws std::bad_variant_access.
    case Kind::Network: return std::string(contract::message(std::get<contract::NetworkContractError>(inner_)));
    case Kind::Direct: return std::string(contract::message(std::get<contract::DirectError>(inner_)));
    case Kind::Hysteria2: return std::string(std::get<hysteria2::Hysteria2RuntimeError>(inner_).text());
    case Kind::Vless: return std::get<std::string>(inner_);
  }
  // Reached only for a kind value outside the listed enumerators; it falls back to the
  // configuration text.
  return "TUN runtime configuration is invalid";
}

std::ostream& operator<<(std::ostream& out, const TunRuntimeError& error) { return out << error.message(); }

}  // namespace qc::tun
