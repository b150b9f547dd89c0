#pragma once
// The daemon's error value: a domain, an integer code and the description that
// the application shows. Only the description reaches a reply; the log line
// shows all three. Errors of the operating system keep their own domain
// ("posix"), errno and text.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace qv::helper {

inline constexpr std::string_view kQuorCoreDomain = "com.halvoran.cloud.macos.quorcore";  // 3001
inline constexpr std::string_view kRuntimeDomain = "com.halvoran.quorvelin.quorcore";     // 2001
inline constexpr std::string_view kPacketFlowDomain = "com.halvoran.quorvelin.quorcore.packet-flow";       // 2002
inline constexpr std::string_view kSocketBindingDomain = "com.halvoran.quorvelin.quorcore.socket-binding";  // 2003
inline constexpr std::string_view kVpnDomain = "com.halvoran.cloud.macos.vpn";  // 3002, 3003, -999
inline constexpr std::string_view kPosixDomain = "posix";

inline constexpr std::int64_t kDaemonCode = 3001;
inline constexpr std::int64_t kRuntimeCode = 2001;
inline constexpr std::int64_t kPacketFlowCode = 2002;
inline constexpr std::int64_t kSocketBindingCode = 2003;
inline constexpr std::int64_t kExitUnverifiedCode = 3002;
inline constexpr std::int64_t kExitMismatchCode = 3003;
inline constexpr std::int64_t kCancelledCode = -999;

// Holds its texts by value (not std::runtime_error's shared string), so a copy
// handed to another thread shares nothing with the original.
class DaemonError : public std::exception {
 public:
  DaemonError(std::string domain, std::int64_t code, std::string description)
      : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string domain_;
  std::int64_t code_;
  std::string description_;
};

// The daemon's own refusal or failure (3001, a Chinese description).
DaemonError daemon_error(std::string_view description);
// The engine failed to plan or start a connection (2001, usually the engine's sentence).
DaemonError runtime_error(std::string_view description);
// An operation a newer start or stop made obsolete (-999, "连接已取消").
DaemonError cancelled_error();
// A failed system call, with errno's text.
DaemonError posix_error(int error_number);

// Descriptions the daemon raises, byte-exact.
namespace text {
inline constexpr const char* kIncompleteConfiguration = "连接配置不完整";
inline constexpr const char* kNoLinesForRegion = "所选地区没有可用线路";
inline constexpr const char* kRouteModeNotApplied = "代理模式未生效，已保留原模式";
inline constexpr const char* kCancelled = "连接已取消";
inline constexpr const char* kExitUnverified = "QuorCore 未完成出口验证";
inline constexpr const char* kExitMismatch = "实际出口与所选国家或地区不一致，请重试或选择极速模式";
inline constexpr const char* kNoPlan = "QuorCore 无法生成 TUN 计划";
inline constexpr const char* kPlanUnsupported = "QuorCore 不支持这份连接配置";
inline constexpr const char* kStartFailed = "QuorCore 启动失败";
inline constexpr const char* kSocketBindingNoteOpen = "（iOS socket binding: ";
inline constexpr const char* kSocketBindingNoteClose = "）";
inline constexpr const char* kCoreNotReady = "VPN 核心尚未就绪";
inline constexpr const char* kUpdateFailed = "QuorCore 更新连接失败";
inline constexpr const char* kNotConnected = "VPN 未连接";
inline constexpr const char* kUpdateCancelled = "连接操作已取消";
// Rule packs.
inline constexpr const char* kRulePackOwnership = "规则包归属无效";
inline constexpr const char* kUserPackUnavailable = "已下载的规则包不可用，请更新规则后重试";
inline constexpr const char* kUserPackFileCheck = "规则包文件校验失败";
inline constexpr const char* kUserPackHashMismatch = "规则包哈希不一致";
inline constexpr const char* kNotAuthorized = "VPN 服务没有获得系统授权";
inline constexpr const char* kBundledPackMissing = "VPN 服务缺少规则包";
inline constexpr const char* kCannotInstallRules = "无法安装 VPN 规则";
inline constexpr const char* kDirectoryCheck = "VPN 服务目录校验失败";
inline constexpr const char* kCannotSaveRules = "无法保存 VPN 规则";
inline constexpr const char* kCannotReadRules = "无法读取 VPN 规则";
inline constexpr const char* kRulesCheck = "VPN 规则校验失败";
inline constexpr const char* kRulesContentCheck = "VPN 规则内容校验失败";
// Request handling.
inline constexpr const char* kInvalidRequest = "VPN 请求无效";
inline constexpr const char* kIncompleteRequest = "VPN 配置不完整";
inline constexpr const char* kUnsupportedRequest = "不支持的 VPN 请求";
}  // namespace text

}  // namespace qv::helper
