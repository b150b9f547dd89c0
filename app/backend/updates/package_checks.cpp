#include "app/backend/updates/package_checks.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/backend/files/text.h"
#include "app/backend/updates/update_policy.h"

namespace qv::app::updates {

namespace {

std::optional<std::string> hex_bytes(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// libarchive leaves its error text unset for some failures.
std::string archive_failure(archive *a) {
  const char *text = archive_error_string(a);
  if (text && *text) return text;
  const int code = archive_errno(a);
  return code > 0 ? std::strerror(code) : std::string("格式无效");
}

}  // namespace

bool signature_valid(std::string_view package, std::string_view signature, std::string_view public_key_hex) {
  auto key_bytes = hex_bytes(public_key_hex);
  if (!key_bytes || key_bytes->size() != 32 || signature.size() != 64) return false;
  EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char *>(key_bytes->data()), 32);
  if (!key) return false;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char *>(package.data()), package.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::optional<std::string> unpack_zip(std::string_view package, const std::filesystem::path &into,
                                      const UnpackLimits &limits) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_disk_new(), archive_write_free);
  archive_read_support_format_zip(reader.get());
  archive_read_support_filter_none(reader.get());
  // Beside our own checks (the entry's own name is never absolute), libarchive's:
  // no "..", no writing through symbolic links; nothing is restored as set-id.
  // Entries are written under the absolute `into`, so its absolute-path guard
  // cannot be used here.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE);
  const auto unreadable = [&] { return "无法读取更新包：" + archive_failure(reader.get()); };
  const auto unwritable = [&] { return "解包更新失败：" + archive_failure(writer.get()); };
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) return unreadable();
  const std::string root = into.string();
  const std::string too_large = "更新包解开后过大";
  std::uint64_t written = 0;
  std::size_t entries = 0;
  archive_entry *entry = nullptr;
  while (true) {
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return unreadable();
    if (++entries > limits.max_entries) return "更新包内的文件过多";
    const char *raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    if (name.empty() || name.front() == '/') return "更新包含有不安全的路径：" + name;
    std::string segment;
    std::istringstream segments(name);
    while (std::getline(segments, segment, '/')) {
      if (segment == "..") return "更新包含有不安全的路径：" + name;
    }
    mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) return "更新包含有不支持的文件类型：" + name;
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return "更新包含有链接：" + name;
    // What an entry says it holds counts before a byte of it is written.
    if (archive_entry_size_is_set(entry) &&
        (archive_entry_size(entry) < 0 ||
         static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_total_bytes - written)) {
      return too_large;
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777 & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX));
    archive_entry_set_pathname(entry, (root + "/" + name).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return unwritable();
    const void *block;
    size_t size;
    la_int64_t offset;
    std::uint64_t entry_bytes = 0;
    while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      // A sparse offset writes as much as a block does.
      const std::uint64_t end = static_cast<std::uint64_t>(offset < 0 ? 0 : offset) + size;
      if (end > limits.max_total_bytes - written) return too_large;
      entry_bytes = std::max(entry_bytes, end);
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) return unwritable();
    }
    if (r != ARCHIVE_EOF) return unreadable();
    written += entry_bytes;
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return unwritable();
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return unwritable();
  return std::nullopt;
}

std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path &directory) {
  std::error_code error;
  std::filesystem::directory_iterator it(directory, error);
  if (error) return std::nullopt;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().extension() == ".app") return it->path();
  }
  return std::nullopt;
}

namespace {

// The bundle's description, or nothing when it is missing, not a regular file,
// too large or not a JSON object.
std::optional<nlohmann::json> bundle_description(const std::filesystem::path &bundle) {
  struct stat st;
  const auto description = bundle / "bundle.json";
  if (lstat(description.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) return std::nullopt;
  std::ifstream in(description, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string description_version(const nlohmann::json &description) {
  auto it = description.find("version");
  return it != description.end() && it->is_string() ? trim_unicode(it->get<std::string>()) : "";
}

bool regular_file(const std::filesystem::path &path, bool executable) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (!executable || (st.st_mode & S_IXUSR));
}

}  // namespace

std::optional<std::string> bundle_version(const std::filesystem::path &bundle) {
  auto description = bundle_description(bundle);
  if (!description) return std::nullopt;
  return description_version(*description);
}

std::optional<std::string> verify_update_bundle(const std::filesystem::path &bundle, const std::string &expected,
                                                BundleLayout layout) {
  const std::string mismatch = "更新包签名身份与 Quorvelin 正式发行者不匹配";
  auto description = bundle_description(bundle);
  if (!description) return mismatch;
  auto identifier = description->find("identifier");
  if (identifier == description->end() || !identifier->is_string() ||
      identifier->get<std::string>() != kBundleIdentifier) {
    return mismatch;
  }
  const std::string version = description_version(*description);
  if (version != expected) return "更新包版本与清单不匹配（清单 " + expected + "，安装包 " + version + "）";
  struct Part {
    const char *path;
    bool executable;
  };
  static const Part self_contained[] = {{"bin/quorvelin", true}};
  static const Part installed[] = {
      {"quorvelin", true},
      {"libexec/quorvelin-helper", true},
      {"libexec/libquorcore.so.1", false},
      {"libexec/quorvelin-helper-install", true},
      {"libexec/quorvelin-update-install", true},
      {"systemd/quorvelin-helper.socket", false},
      {"systemd/quorvelin-helper.service", false},
  };
  const bool is_installed = layout == BundleLayout::kInstalled;
  const Part *begin = is_installed ? std::begin(installed) : std::begin(self_contained);
  const Part *end = is_installed ? std::end(installed) : std::end(self_contained);
  for (const Part *part = begin; part != end; ++part) {
    if (!regular_file(bundle / part->path, part->executable)) return "更新包内未找到 Quorvelin.app";
  }
  return std::nullopt;
}

}  // namespace qv::app::updates
