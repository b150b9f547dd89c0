#pragma once
// Suffix tables the program carries besides the rule pack.

#include <array>
#include <string_view>

namespace qc::policy {

// One generative-AI service: web and API domains, and its provider's
// sign-in, static-content and user-content domains. Routed to the AI pool
// and always answered with fake addresses.
inline constexpr std::array<std::string_view, 10> kAiServiceSuffixes = {
    "openai.com",      "chatgpt.com",        "api.openai.com",  "auth.openai.com", "auth0.com",
    "oaistatic.com",   "oaiusercontent.com", "chat.openai.com", "sora.com",        "openaiapi-site.azureedge.net",
};

// One video-streaming service; its QUIC (UDP to port 443) is blocked so the
// client falls back to TCP through the proxy.
inline constexpr std::array<std::string_view, 3> kVideoServiceSuffixes = {
    "youtube.com",
    "googlevideo.com",
    "ytimg.com",
};

}  // namespace qc::policy
