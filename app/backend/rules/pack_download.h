#pragma once
// One GET of the rule pack with the service client's TLS settings, read into
// memory chunk by chunk under a byte limit. A declared Content-Length above the
// limit is refused before any body byte is read; an undeclared or understated
// body is cut off as soon as its running total passes the limit. The buffer
// never grows past the limit.

#include <cstddef>
#include <string>
#include <vector>

#include "app/backend/http/service_client.h"

namespace qv::app::rules {

struct PackDownload {
  enum class Result { kBody, kNoResponse, kErrorStatus, kTooLarge, kReadFailed };
  Result result = Result::kNoResponse;
  long status = 0;
  std::string body;
};

PackDownload download_pack(const http::ClientSettings& settings, const std::string& path,
                           const std::vector<http::Header>& headers, std::size_t limit);

}  // namespace qv::app::rules
