/*
 * Maps each contract error enumerator to its fixed English message, and the stream operators print
 * exactly that message. Each switch names every enumerator; the return after it handles a value
 * outside the enumeration, such as one made by a cast.
 */
#include "contract/errors.h"

namespace qc::contract {

std::string_view message(NetworkContractError error) noexcept {
  switch (error) {
    case NetworkContractError::InvalidHost: return "target host is invalid";
    case NetworkContractError::InvalidPort: return "target port is invalid";
  }
  // Reached only with a value that is not a listed enumerator; it falls back to the InvalidHost
  // text.
  return "target host is invalid";
}

std::string_view message(RuntimeContractError error) noexcept {
  switch (error) {
    case RuntimeContractError::TimeoutOutOfRange: return "configured timeout is outside the safe range";
    case RuntimeContractError::Cancelled: return "operation was cancelled";
    case RuntimeContractError::ProtectionRejected: return "platform rejected socket protection";
  }
  // Same fallback for an unlisted value, using the Cancelled text.
  return "operation was cancelled";
}

std::string_view message(DirectError error) noexcept {
  switch (error) {
    case DirectError::InvalidConfiguration: return "direct socket configuration is invalid";
    case DirectError::SocketCreation: return "direct socket could not be created";
    case DirectError::ProtectionFailed: return "direct socket protection failed";
    case DirectError::ConnectTimedOut: return "direct socket connection timed out";
    case DirectError::ConnectFailed: return "direct socket connection failed";
  }
  // Same fallback, using the ConnectFailed text.
  return "direct socket connection failed";
}

std::ostream& operator<<(std::ostream& out, NetworkContractError error) { return out << message(error); }
std::ostream& operator<<(std::ostream& out, RuntimeContractError error) { return out << message(error); }
std::ostream& operator<<(std::ostream& out, DirectError error) { return out << message(error); }

}  // namespace qc::contract
