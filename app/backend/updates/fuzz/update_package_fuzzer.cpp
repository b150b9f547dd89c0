// Feeds outside bytes to the update readers: the zip unpacker (into a scratch
// directory emptied every round) and the version text normaliser. Neither may
// crash, write outside the scratch directory, or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <unistd.h>

#include "app/backend/updates/package_checks.h"
#include "app/backend/updates/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::filesystem::path scratch = [] {
    char tmpl[] = "/tmp/qv-update-fuzz-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl) ? tmpl : "/tmp/qv-update-fuzz";
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch, ignored);
    });
    return dir;
  }();
  std::string_view bytes(reinterpret_cast<const char *>(data), size);
  std::error_code ignored;
  std::filesystem::remove_all(scratch / "into", ignored);
  std::filesystem::create_directories(scratch / "into", ignored);
  (void)qv::app::updates::unpack_zip(bytes, scratch / "into");
  (void)qv::app::updates::normalized_version_parts(bytes.substr(0, 256));
  return 0;
}
