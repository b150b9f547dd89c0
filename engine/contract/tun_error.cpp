/*
 * Maps each TunRuntimeError kind to its message text; the wrapping kinds take it from the value
 * the matching factory stored, and the stream operator writes that text.
 */
#include "contract/tun_error.h"

namespace qc::contract {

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
    // std::get needs the inner value set by network(); a Network kind built any other way throws
    // std::bad_variant_access here.
    case Kind::Network: return std::string(contract::message(std::get<NetworkContractError>(inner_)));
    case Kind::Direct: return std::string(contract::message(std::get<DirectError>(inner_)));
    // An outbound error is shown exactly as its stored text.
    case Kind::Outbound: return std::get<std::string>(inner_);
  }
  // Reached only by a kind value outside the enumerators; it falls back to the configuration text.
  return "TUN runtime configuration is invalid";
}

std::ostream& operator<<(std::ostream& out, const TunRuntimeError& error) { return out << error.message(); }

}  // namespace qc::contract
