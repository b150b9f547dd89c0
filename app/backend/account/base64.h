#pragma once
// Base64 as the envelope uses it: the standard alphabet with "=" padding,
// decoded strictly (canonical padding, no unused bits set, no white space),
// and the URL-safe alphabet without padding for ids and nonces.

#include <optional>
#include <string>
#include <string_view>

namespace qv::app::account {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode_unpadded(std::string_view bytes);
// nullopt unless `text` is canonical standard base64.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace qv::app::account
