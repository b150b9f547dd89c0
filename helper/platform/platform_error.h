#pragma once
// The one error value the platform layer raises: a domain, a code and the
// description that reaches the application. The daemon's own error type carries
// the three fields unchanged.

#include <exception>
#include <string>
#include <string_view>

namespace qv::helper::platform {

// The daemon's own refusals and failures in network set-up (Chinese descriptions).
inline constexpr std::string_view kDaemonDomain = "com.halvoran.cloud.macos.quorcore";
inline constexpr int kDaemonCode = 3001;
// Packet-flow bridge failures.
inline constexpr std::string_view kPacketFlowDomain = "com.halvoran.quorvelin.quorcore.packet-flow";
inline constexpr int kPacketFlowCode = 2002;
// No usable physical interface for socket binding.
inline constexpr std::string_view kSocketBindingDomain = "com.halvoran.quorvelin.quorcore.socket-binding";
inline constexpr int kSocketBindingCode = 2003;

class PlatformError : public std::exception {
 public:
  PlatformError(std::string_view domain, int code, std::string description)
      : domain_(domain), code_(code), description_(std::move(description)) {}

  // Domain 3001 of the daemon, e.g. "VPN 网络设置尚未完成，请重试".
  static PlatformError daemon(std::string description) {
    return {kDaemonDomain, kDaemonCode, std::move(description)};
  }
  // Packet-flow bridge error whose description is the message alone.
  static PlatformError packet_flow(std::string description) {
    return {kPacketFlowDomain, kPacketFlowCode, std::move(description)};
  }
  // Packet-flow socket error: the message + " (errno=" + number + ")".
  static PlatformError packet_flow_socket(std::string_view message, int error_number) {
    return {kPacketFlowDomain, kPacketFlowCode,
            std::string(message) + " (errno=" + std::to_string(error_number) + ")"};
  }
  static PlatformError socket_binding(std::string description) {
    return {kSocketBindingDomain, kSocketBindingCode, std::move(description)};
  }

  const std::string& domain() const { return domain_; }
  int code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string domain_;
  int code_;
  std::string description_;
};

}  // namespace qv::helper::platform
