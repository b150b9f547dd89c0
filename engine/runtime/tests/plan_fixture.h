/*
 * Builds the text inputs that the plan and start-config tests share. The vless and hy2 helpers
 * build endpoint URIs around a fixed key and id and append any extra query text exactly as given,
 * so callers include its leading separator. Profile blocks tag a URI with a candidate id and an
 * egress id. Options documents name a rule package path, and a scratch file of a chosen size can
 * supply that path.
 */
#pragma once
// Shared inputs of the plan tests: endpoint URIs, profiles and a rule package
// file the connection options can name.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace qc::runtime::testing {

inline const std::string kPbk = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
inline const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

inline std::string vless_uri(const std::string& host, const std::string& extra = "") {
  return "vless://" + kUuid + "@" + host + "?security=reality&flow=xtls-rprx-vision&sni=www.example.com&pbk=" +
         kPbk + extra;
}

inline std::string hy2_uri(const std::string& host, const std::string& extra = "") {
  return "hy2://secret-auth@" + host + "/" + extra;
}

inline std::string candidate(const std::string& id, const std::string& egress, const std::string& uri) {
  // Each block is two marker lines followed by the URI line and ends in a newline, so blocks can
  // be joined straight into one profile.
  return "#quorvelin-candidate=" + id + "\n#quorvelin-egress=" + egress + "\n" + uri + "\n";
}

// A temporary file of `size` bytes, removed with the object.
class TempFile {
 public:
  explicit TempFile(std::size_t size) {
    char name[] = "/tmp/qv-rules-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path_ = name;
    // Fills the file with `size` copies of 'r'; the option tests use the byte count to find the
    // smallest accepted rule package.
    std::ofstream(path_, std::ios::binary) << std::string(size, 'r');
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string options_json(const std::string& path, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json options = {{"routeMode", "rule"}, {"rulePackagePath", path}};
  // update overwrites keys that are already set, so extra can replace routeMode or rulePackagePath
  // as well as add new keys.
  options.update(extra);
  return options.dump();
}

}  // namespace qc::runtime::testing
