#pragma once

// The handle set-up every HTTPS exchange of the application shares: https
// only, no redirects, the built-in trust anchors instead of the system's,
// full peer and host checks, our user agent. Each caller adds its own
// limits, callbacks and body.

#include <curl/curl.h>

#include "app/backend/http/service_client.h"

namespace qv::app::http {

enum class ProxyUse {
  kNone,    // whatever http(s)_proxy or all_proxy say
  kSystem,  // libcurl reads the proxy environment
};

inline void set_up_https(CURL* curl, const ClientSettings& settings, ProxyUse proxy) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (proxy == ProxyUse::kNone) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  // CURL_BLOB_COPY: libcurl keeps its own copy, so the blob may go out of scope.
  curl_blob roots{};
  roots.data = const_cast<char*>(settings.trust_anchors_pem.data());
  roots.len = settings.trust_anchors_pem.size();
  roots.flags = CURL_BLOB_COPY;
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, settings.user_agent.c_str());
}

}  // namespace qv::app::http
