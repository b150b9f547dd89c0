#pragma once
// Build constants and fixed texts shared by the helper daemon and the
// application's helper client. Both sides link this header's library, so the
// numbers and the wire texts exist exactly once.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::helper {

// Protocol spoken over the helper socket, and the daemon's build number. The
// application treats the installed daemon as current only when both match.
inline constexpr int32_t kHelperProtocol = 1;
inline constexpr int32_t kHelperBuild = 206;
// The application's own version; its last component is its build number.
inline constexpr std::string_view kApplicationVersion = "1.0.106";

// Where the daemon listens (a root-owned directory, socket mode 0666).
inline constexpr std::string_view kDefaultSocketPath = "/run/quorvelin/helper.sock";

// Largest JSON body either side accepts in one frame.
inline constexpr std::size_t kMaxMessageBytes = 1048576;
// A declared length above this is not a peer we talk to: the connection closes
// instead of skipping the body.
inline constexpr std::size_t kMaxSkippableBytes = 16u * 1024u * 1024u;

// The daemon's answer to a message it does not admit (no envelope, no spaces).
inline constexpr std::string_view kRefusalText =
    R"({"ok":false,"error":"VPN service is unavailable for this request"})";

// Texts the client answers by itself.
namespace client_text {
inline constexpr std::string_view kIdentityFailed = "VPN 服务身份校验失败";
inline constexpr std::string_view kRequestTooLarge = "VPN 请求过大";
inline constexpr std::string_view kNotConfirmed = "VPN 操作尚未确认，请重试";
inline constexpr std::string_view kUnavailable = "VPN 服务暂不可用，请重新连接";
}  // namespace client_text

}  // namespace qv::helper
