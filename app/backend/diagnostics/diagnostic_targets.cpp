#include "app/backend/diagnostics/diagnostic_targets.h"

namespace qv::app::diagnostics {

DiagnosticTargets default_diagnostic_targets() {
  DiagnosticTargets t;
  t.probes = {
      {"基础网络", "Google 204", "https://www.google.com/generate_204"},
      {"基础网络", "出口 IP", "https://api.ipify.org/"},
      {"AI 服务", "OpenAI API", "https://api.openai.com/"},
      {"AI 服务", "ChatGPT", "https://chatgpt.com/"},
      {"AI 服务", "Claude", "https://claude.ai/"},
      {"AI 服务", "Gemini", "https://gemini.google.com/"},
      {"AI 服务", "Grok / X", "https://x.com/"},
      {"海外常用", "Google Search", "https://www.google.com/"},
      {"海外常用", "YouTube", "https://www.youtube.com/generate_204"},
      {"海外常用", "GitHub", "https://github.com/"},
      {"海外常用", "Telegram", "https://telegram.org/"},
      {"流媒体", "Netflix", "https://www.netflix.com/"},
      {"流媒体", "Spotify", "https://open.spotify.com/"},
  };
  t.resolvers = {
      {"Cloudflare DoH", "https://cloudflare-dns.com/dns-query?name=www.example.com&type=A"},
      {"Google DoH", "https://dns.google/resolve?name=www.example.com&type=A"},
  };
  // There are exactly two, by the std::array type; run_network_diagnostic copies both into the
  // report's "localServers".
  t.local_servers = {"223.5.5.5", "119.29.29.29"};
  return t;
}

}  // namespace qv::app::diagnostics
