/*
 * Builds the percent-encoded device name header from several host-name sources, taking the first
 * candidate that is non-empty after clean-up and is not "macos". Each candidate is made valid
 * UTF-8, trimmed, collapsed to single-blank words and cut to 64 code points. The header is
 * computed once per process in a function-local static.
 */
#include "app/backend/account/device_name.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/backend/files/text.h"
#include "kit/unicode_space.h"
#include "helper/protocol/utf8.h"

namespace qv::app::account {
namespace {

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Splits at runs of white space and joins with single blanks.
std::string collapse(const std::string& text) {
  std::string out;
  std::string word;
  std::istringstream in(text);
  // ASCII white space splits here; Unicode white space was trimmed at the ends.
  while (in >> word) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// The first `count` code points (an invalid byte counts as one).
std::string first_chars(const std::string& s, size_t count) {
  // Example: with count 2, "éab" stops after "é" (two bytes) and "a", returning three bytes.
  size_t i = 0, n = 0;
  while (i < s.size() && n < count) {
    const auto decoded = helper::decode_utf8(s, i);
    i += decoded ? decoded->length : 1;
    ++n;
  }
  return s.substr(0, i);
}

bool is_macos(const std::string& s) {
  // The length test rejects anything but five bytes before lower-casing; only ASCII letters
  // change, so "MacOS" and "MACOS" are both passed over.
  if (s.size() != 5) return false;
  std::string lower = s;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "macos";
}

}  // namespace

std::string choose_device_name(const std::vector<std::optional<std::string>>& candidates) {
  for (const auto& c : candidates) {
    if (!c) continue;
    // Example: "  my\tbox \n" becomes "my box".
    const std::string collapsed = collapse(std::string(qc::kit::trim_unicode_space(utf8_lossy(*c))));
    if (collapsed.empty() || is_macos(collapsed)) continue;
    return first_chars(collapsed, 64);
  }
  return std::string(kFallbackDeviceName);
}

std::string device_name_header_value(std::string_view name) { return percent_encode(name); }

std::optional<std::string> pretty_hostname(std::string_view machine_info) {
  std::istringstream in{std::string(machine_info)};
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    // The value starts after the 16 bytes of "PRETTY_HOSTNAME=". Each matching line overwrites
    // found, so the last one wins.
    if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
    std::string value = line.substr(16);
    // Only matching outer quotes are stripped. Inside double quotes a backslash makes the next
    // byte literal ("a\"b" gives a"b), and a trailing lone backslash is kept. Single-quoted text
    // is left as is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      const char quote = value.front();
      value = value.substr(1, value.size() - 2);
      if (quote == '"') {
        std::string unescaped;
        for (size_t i = 0; i < value.size(); ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          unescaped += value[i];
        }
        value = unescaped;
      }
    }
    found = value;
  }
  return found;
}

const std::string& cached_device_name_header() {
  static const std::string value = [] {
    std::vector<std::optional<std::string>> candidates;
    if (auto info = read_text("/etc/machine-info")) candidates.push_back(pretty_hostname(*info));
    candidates.push_back(read_text("/etc/hostname"));
    char host[256] = {0};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if
    // gethostname truncates it.
    if (gethostname(host, sizeof host - 1) == 0) candidates.push_back(std::string(host));
    return device_name_header_value(choose_device_name(candidates));
  }();
  return value;
}

}  // namespace qv::app::account
