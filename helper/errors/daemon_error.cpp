#include "helper/errors/daemon_error.h"

#include <cstring>

namespace qv::helper {

DaemonError daemon_error(std::string_view description) {
  return DaemonError(std::string(kQuorCoreDomain), kDaemonCode, std::string(description));
}

DaemonError runtime_error(std::string_view description) {
  return DaemonError(std::string(kRuntimeDomain), kRuntimeCode, std::string(description));
}

DaemonError cancelled_error() {
  return DaemonError(std::string(kVpnDomain), kCancelledCode, text::kCancelled);
}

DaemonError posix_error(int error_number) {
  char buffer[256];
  // GNU strerror_r answers a pointer that may or may not be the buffer.
  const char* message = ::strerror_r(error_number, buffer, sizeof buffer);
  return DaemonError(std::string(kPosixDomain), error_number, message);
}

}  // namespace qv::helper
