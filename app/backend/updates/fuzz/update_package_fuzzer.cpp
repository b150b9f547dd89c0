// Feeds outside bytes to the update readers: the zip unpacker (into a scratch
// directory made and removed for every input) and the version text
// normaliser. Neither may crash, write outside the scratch directory, or hang.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app/backend/updates/package_checks.h"
#include "app/backend/updates/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  (void)qv::app::updates::normalized_version_parts(bytes.substr(0, 256));
  char tmpl[] = "/tmp/qv-update-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) return 0;
  const std::filesystem::path scratch = tmpl;
  // Small bounds keep each run quick; the bounds themselves are what is tested.
  (void)qv::app::updates::unpack_zip(bytes, scratch, {.max_total_bytes = 8u << 20, .max_entries = 256});
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return 0;
}
