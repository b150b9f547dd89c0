#pragma once
// Command line of the REALITY test server.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace reality_peer {

struct ServerOptions {
  std::uint16_t port = 0;                     // 0: any free loopback port
  std::array<std::uint8_t, 32> private_key{};  // X25519 server key
  std::array<std::uint8_t, 16> user_id{};      // the one accepted VLESS user
  std::vector<std::array<std::uint8_t, 8>> short_ids;  // accepted short ids
  std::string cover_ca_path;                   // where the cover site's CA (PEM) is written
  std::string cover_name = "cover.test";       // the cover site's certificate name
  std::int64_t max_time_skew = 120;            // seconds between the token's time and ours
  std::set<std::string> faults;                // see main.cpp
  std::map<std::string, std::string> names;    // --resolve: name -> loopback IPv4 it stands for

  bool fault(const char* name) const { return faults.count(name) != 0; }
};

}  // namespace reality_peer
