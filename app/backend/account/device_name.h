#pragma once
// The readable device name sent with configuration requests: the machine's
// pretty host name (/etc/machine-info), else /etc/hostname, else the kernel's
// host name, else a fixed name; white space collapsed, at most 64 characters,
// and a name that is just "macos" in any case is passed over.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::app::account {

inline constexpr std::string_view kFallbackDeviceName = "Linux";

// The first usable candidate (after collapsing), else the fixed name.
std::string choose_device_name(const std::vector<std::optional<std::string>>& candidates);
// Letters and digits kept, every other byte as %XX.
std::string device_name_header_value(std::string_view name);
// PRETTY_HOSTNAME of a machine-info text, unquoted.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

// Computed once per process.
const std::string& cached_device_name_header();

}  // namespace qv::app::account
