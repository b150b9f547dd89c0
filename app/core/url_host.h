#pragma once
// The one place the application reads a host out of a URL: the WHATWG URL
// Standard's parser (the engine's own, shared as a small library).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelin_core::url {

struct UrlHost {
  std::string host;                   // as serialized: IPv6 in brackets
  std::optional<std::uint16_t> port;  // only when written and not the scheme's default
};

// None when the text is no absolute URL or has no (or an empty) host.
std::optional<UrlHost> parse_url_host(std::string_view text);

}  // namespace quorvelin_core::url
