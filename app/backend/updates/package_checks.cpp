/*
 * Checks an update package from its signature down to its files. SignatureCheck verifies an
 * Ed25519 signature against a hex public key while the package streams through add(), so the
 * package never has to be held whole. unpack_zip unpacks a zip from memory or from a descriptor
 * through one shared loop, under caps on entry count and total bytes, and refuses links, odd file
 * types, absolute names and "..". find_app_bundle, bundle_version and verify_update_bundle then
 * read the unpacked bundle's bundle.json. They check its identifier, version and required files,
 * plus the SHA-256 of every file it lists.
 */
#include "app/backend/updates/package_checks.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/backend/updates/update_policy.h"
#include "kit/unicode_space.h"

namespace qv::app::updates {

namespace {

// Decodes pairs of hex digits in either case, e.g. "0aFF" gives the two bytes 0x0a and 0xff; an
// odd length or any other character gives nothing.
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
  // Falls back to the errno text, then to a generic message, so a failure never yields an empty
  // reason.
  const char *text = archive_error_string(a);
  if (text && *text) return text;
  const int code = archive_errno(a);
  return code > 0 ? std::strerror(code) : std::string("格式无效");
}

}  // namespace

// The signature's R and S halves, the key A, and the running SHA-512 of R, A and the message.
struct SignatureCheck::State {
  unsigned char r[32];
  unsigned char s[32];
  unsigned char key[32];
  crypto_hash_sha512_state hash;
};

SignatureCheck::SignatureCheck(std::string_view signature, std::string_view public_key_hex) {
  const auto key = hex_bytes(public_key_hex);
  // Any bad input leaves state_ null: add() then ignores bytes and valid() returns false. The key
  // must decode to exactly 32 bytes and the signature must be 64.
  if (!key || key->size() != 32 || signature.size() != 64 || sodium_init() < 0) return;
  state_ = std::make_unique<State>();
  std::memcpy(state_->r, signature.data(), 32);
  std::memcpy(state_->s, signature.data() + 32, 32);
  std::memcpy(state_->key, key->data(), 32);
  // h = SHA-512(R || A || message)
  crypto_hash_sha512_init(&state_->hash);
  crypto_hash_sha512_update(&state_->hash, state_->r, 32);
  crypto_hash_sha512_update(&state_->hash, state_->key, 32);
}

SignatureCheck::~SignatureCheck() = default;

// May be called any number of times; the hash of the pieces equals the hash of their
// concatenation, so reading in chunks gives the same verdict as one call.
void SignatureCheck::add(std::string_view bytes) {
  if (state_) {
    crypto_hash_sha512_update(&state_->hash, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
  }
}

bool SignatureCheck::valid() {
  if (!state_) return false;
  State &st = *state_;
  // S must be below the group order L: reducing S (as a 512-bit number) changes it otherwise.
  unsigned char wide[64] = {}, reduced[32];
  // Zero-padded to 64 bytes so the reduction treats S as a 512-bit number; an S at or above the
  // group order comes back different and is refused.
  std::memcpy(wide, st.s, 32);
  crypto_core_ed25519_scalar_reduce(reduced, wide);
  if (sodium_memcmp(reduced, st.s, 32) != 0) return false;
  // The key must be a point of the prime-order group.
  if (!crypto_core_ed25519_is_valid_point(st.key)) return false;
  unsigned char digest[64], h[32];
  crypto_hash_sha512_final(&st.hash, digest);
  crypto_core_ed25519_scalar_reduce(h, digest);
  // [S]B - [h]A must encode to R. The noclamp forms multiply by the scalars as
  // given; each refuses a product that is the neutral element, which no valid
  // signature of a valid key gives.
  unsigned char sb[32], ha[32], r_check[32];
  if (crypto_scalarmult_ed25519_base_noclamp(sb, st.s) != 0) return false;
  if (crypto_scalarmult_ed25519_noclamp(ha, h, st.key) != 0) return false;
  if (crypto_core_ed25519_sub(r_check, sb, ha) != 0) return false;
  const bool signed_here = sodium_memcmp(r_check, st.r, 32) == 0;
  // Reached only once the comparison is made; with the state gone, a later call returns false.
  state_.reset();  // asked once
  return signed_here;
}

// One-shot form for a package already in memory.
bool signature_valid(std::string_view package, std::string_view signature, std::string_view public_key_hex) {
  SignatureCheck check(signature, public_key_hex);
  check.add(package);
  return check.valid();
}

namespace {

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// Only the zip format is enabled, with no outer compression filter.
ArchiveReader zip_reader() {
  ArchiveReader reader(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(reader.get());
  archive_read_support_filter_none(reader.get());
  return reader;
}

// Unpacks what `reader` was opened on (see unpack_zip).
std::optional<std::string> unpack_opened(archive *reader, int opened, const std::filesystem::path &into,
                                         const UnpackLimits &limits) {
  // Returns nothing on success, else the reason. `opened` is the open call's result, so both
  // unpack_zip forms share this loop. Entries written before a failure stay under `into`.
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_disk_new(), archive_write_free);
  // Beside our own checks (the entry's own name is never absolute), libarchive's:
  // no "..", no writing through symbolic links; nothing is restored as set-id.
  // Entries are written under the absolute `into`, so its absolute-path guard
  // cannot be used here.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE);
  const auto unreadable = [&] { return "无法读取更新包：" + archive_failure(reader); };
  const auto unwritable = [&] { return "解包更新失败：" + archive_failure(writer.get()); };
  if (opened != ARCHIVE_OK) return unreadable();
  const std::string root = into.string();
  const std::string too_large = "更新包解开后过大";
  // Never exceeds max_total_bytes, so max_total_bytes - written below never wraps.
  std::uint64_t written = 0;
  std::size_t entries = 0;
  archive_entry *entry = nullptr;
  while (true) {
    int r = archive_read_next_header(reader, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return unreadable();
    // Counted before anything of the entry is written; with max_entries 3, the fourth header is
    // refused.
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
    // Link entries are refused by their link target as well as by type, since a hard link can
    // carry a regular-file type.
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry)) return "更新包含有链接：" + name;
    // What an entry says it holds counts before a byte of it is written.
    if (archive_entry_size_is_set(entry) &&
        (archive_entry_size(entry) < 0 ||
         static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.max_total_bytes - written)) {
      return too_large;
    }
    // Only the rwx bits survive, e.g. 04755 is written as 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777 & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX));
    // Every entry is renamed under `into`; the checks above keep the name relative and free of
    // "..".
    archive_entry_set_pathname(entry, (root + "/" + name).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return unwritable();
    const void *block;
    size_t size;
    la_int64_t offset;
    std::uint64_t entry_bytes = 0;
    while ((r = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
      // A sparse offset writes as much as a block does.
      const std::uint64_t end = static_cast<std::uint64_t>(offset < 0 ? 0 : offset) + size;
      if (end > limits.max_total_bytes - written) return too_large;
      // An entry counts its furthest byte, e.g. blocks ending at 500 and then at 1024 add 1024 to
      // written, however large the holes between them.
      entry_bytes = std::max(entry_bytes, end);
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) return unwritable();
    }
    // A data error, not the end of the entry, stops the loop: the package is unreadable.
    if (r != ARCHIVE_EOF) return unreadable();
    written += entry_bytes;
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return unwritable();
  }
  // Closing finishes what the disk writer still holds; its failure fails the unpack.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return unwritable();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unpack_zip(std::string_view package, const std::filesystem::path &into,
                                      const UnpackLimits &limits) {
  ArchiveReader reader = zip_reader();
  const int opened = archive_read_open_memory(reader.get(), package.data(), package.size());
  return unpack_opened(reader.get(), opened, into, limits);
}

std::optional<std::string> unpack_zip(int package_fd, const std::filesystem::path &into, const UnpackLimits &limits) {
  ArchiveReader reader = zip_reader();
  // Reads the package from the descriptor 64 KiB at a time.
  const int opened = archive_read_open_fd(reader.get(), package_fd, 64 * 1024);
  return unpack_opened(reader.get(), opened, into, limits);
}

// Returns the first entry with the ".app" extension in iteration order, without checking that it
// is a directory; an unreadable directory gives nothing.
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
  // lstat refuses a link in the description's place, and the 64 KiB bound holds before a byte is
  // read.
  if (lstat(description.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) return std::nullopt;
  std::ifstream in(description, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Parsing without exceptions yields a discarded value on bad JSON, and is_object() refuses it.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string description_version(const nlohmann::json &description) {
  auto it = description.find("version");
  // A missing or non-string version reads as empty; a present one is trimmed of Unicode spaces.
  if (it == description.end() || !it->is_string()) return "";
  return std::string(qc::kit::trim_unicode_space(it->get_ref<const std::string &>()));
}

bool regular_file(const std::filesystem::path &path, bool executable) {
  struct stat st;
  // Only the owner's execute bit counts as executable; a link is never a regular file here.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (!executable || (st.st_mode & S_IXUSR));
}

// A listed path names a file inside the bundle: relative, without "." or ".."
// segments, and not the description itself.
bool inside_bundle(const std::string &path) {
  if (path.empty() || path.front() == '/' || path == "bundle.json") return false;
  std::string segment;
  std::istringstream segments(path);
  while (std::getline(segments, segment, '/')) {
    // Empty segments are refused, so "a//b" fails; getline yields no segment after a final '/', so
    // "a/b/" needs the check below.
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return path.back() != '/';
}

bool lowercase_sha256(const nlohmann::json &value) {
  if (!value.is_string()) return false;
  const std::string &hex = value.get_ref<const std::string &>();
  // Exactly 64 lowercase hex digits; an uppercase digest is refused rather than folded.
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The SHA-256 (hex) of the regular file at `path` inside `bundle`, reached
// without following a link on the way; nothing when it is not such a file.
std::optional<std::string> listed_file_digest(const std::filesystem::path &bundle, const std::string &path) {
  // Each directory is opened relative to the one before with O_NOFOLLOW, so a link at any segment
  // ends the walk with nothing.
  int dir = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::string segment;
  std::istringstream segments(path);
  std::vector<std::string> names;
  while (std::getline(segments, segment, '/')) names.push_back(segment);
  for (size_t i = 0; dir >= 0 && i + 1 < names.size(); ++i) {
    const int next = ::openat(dir, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) return std::nullopt;
  // O_NONBLOCK keeps a FIFO from blocking the open before fstat refuses it as not regular.
  const int fd = ::openat(dir, names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(dir);
  struct stat st;
  if (fd < 0) return std::nullopt;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  std::vector<unsigned char> buffer(64 * 1024);
  ssize_t n;
  // Reads until end of file, retrying on EINTR; any other read error leaves n negative and gives
  // nothing.
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) crypto_hash_sha256_update(&hash, buffer.data(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&hash, digest);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

// Every file the description lists is in the bundle with its content.
bool holds_listed_files(const std::filesystem::path &bundle, const nlohmann::json &files) {
  // sodium_init must succeed before the SHA-256 calls below.
  if (!files.is_object() || sodium_init() < 0) return false;
  for (const auto &[path, digest] : files.items()) {
    if (!inside_bundle(path) || !lowercase_sha256(digest)) return false;
    // A file that cannot be read yields nothing, which never equals a listed digest.
    if (listed_file_digest(bundle, path) != digest.get<std::string>()) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> bundle_version(const std::filesystem::path &bundle) {
  auto description = bundle_description(bundle);
  if (!description) return std::nullopt;
  return description_version(*description);
}

// Returns nothing when the bundle passes, else the reason. The identifier and version come first,
// then the layout's required files, then the digests of every listed file.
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
  // The exact trimmed string must match `expected`; no version ordering is applied here.
  if (version != expected) return "更新包版本与清单不匹配（清单 " + expected + "，安装包 " + version + "）";
  struct Part {
    const char *path;
    bool executable;
  };
  static const Part self_contained[] = {{"bin/quorvelin", true}, {"libexec/quorvelin-tree-swap", true}};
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
    // Any missing, linked or non-executable required part fails the bundle with the same message.
    if (!regular_file(bundle / part->path, part->executable)) return "更新包内未找到 Quorvelin.app";
  }
  const auto files = description->find("files");
  // "files" is optional, and a bundle without it passes with no digest check; describes_its_files
  // lets callers tell the two apart.
  if (files != description->end() && !holds_listed_files(bundle, *files)) return "更新包内的文件与其描述不符";
  return std::nullopt;
}

bool describes_its_files(const std::filesystem::path &bundle) {
  const auto description = bundle_description(bundle);
  // True only when bundle.json is present and readable, is an object and has a "files" key,
  // whatever its value.
  return description && description->contains("files");
}

}  // namespace qv::app::updates
