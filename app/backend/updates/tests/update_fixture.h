// Builders for update tests: zip packages made entry by entry (including the
// hostile ones), an Ed25519 signing key, and a digest of a directory tree to
// prove an installation untouched.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::app::updates::testing {

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = 0644;
  enum Kind { kFile, kDirectory, kSymlink, kHardlink } kind = kFile;
  std::string link_target;
};

// The archive grows with what it holds: a fixed buffer cut a package of a
// whole installed tree short once that tree outgrew it.
inline std::string make_zip(const std::vector<ZipEntry> &entries) {
  std::string out;
  archive *writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_set_bytes_in_last_block(writer, 1);
  auto append = [](archive *, void *target, const void *bytes, size_t size) -> la_ssize_t {
    static_cast<std::string *>(target)->append(static_cast<const char *>(bytes), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open2(writer, &out, nullptr, append, nullptr, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(std::string("zip: ") + archive_error_string(writer));
  }
  for (const auto &e : entries) {
    archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case ZipEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ZipEntry::kDirectory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ZipEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link_target.c_str());
        break;
      case ZipEntry::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link_target.c_str());
        break;
    }
    archive_entry_set_perm(entry, e.mode);
    bool written = archive_write_header(writer, entry) == ARCHIVE_OK;
    if (written && e.kind == ZipEntry::kFile && !e.content.empty()) {
      written = archive_write_data(writer, e.content.data(), e.content.size()) ==
                static_cast<la_ssize_t>(e.content.size());
    }
    archive_entry_free(entry);
    if (!written) {
      const std::string error = archive_error_string(writer) ? archive_error_string(writer) : "write failed";
      archive_write_free(writer);
      throw std::runtime_error("zip: " + e.name + ": " + error);
    }
  }
  const bool closed = archive_write_close(writer) == ARCHIVE_OK;
  archive_write_free(writer);
  if (!closed) throw std::runtime_error("zip: the archive did not close");
  return out;
}

// A stand-in application bundle: bundle.json and an executable that records
// its start ("started <version>") into the file named by QV_UPDATE_TEST_RECORD.
// The swap a per-user bundle carries for its installer script: the build's
// own where the test names it, else a stand-in that refuses.
inline std::string tree_swap_text() {
#ifdef QV_TREE_SWAP_TOOL
  return "#!/bin/sh\nexec '" QV_TREE_SWAP_TOOL "' \"$@\"\n";
#else
  return "#!/bin/sh\nexit 1\n";
#endif
}

inline std::vector<ZipEntry> bundle_entries(const std::string &top, const std::string &identifier,
                                            const std::string &version) {
  return {
      {top + "/", "", 0755, ZipEntry::kDirectory, ""},
      {top + "/bundle.json", R"({"identifier":")" + identifier + R"(","version":")" + version + R"("})", 0644,
       ZipEntry::kFile, ""},
      {top + "/bin/", "", 0755, ZipEntry::kDirectory, ""},
      {top + "/bin/quorvelin",
       "#!/bin/sh\necho \"started " + version + "\" >> \"$QV_UPDATE_TEST_RECORD\"\n", 0755, ZipEntry::kFile, ""},
      {top + "/libexec/", "", 0755, ZipEntry::kDirectory, ""},
      {top + "/libexec/quorvelin-tree-swap", tree_swap_text(), 0755, ZipEntry::kFile, ""},
  };
}

// The same for the installed layout: the application, the helper daemon, the
// engine, both installers and the daemon's units.
inline std::vector<ZipEntry> installed_bundle_entries(const std::string &top, const std::string &identifier,
                                                      const std::string &version) {
  std::vector<ZipEntry> entries = {
      {top + "/", "", 0755, ZipEntry::kDirectory, ""},
      {top + "/bundle.json", R"({"identifier":")" + identifier + R"(","version":")" + version + R"("})", 0644,
       ZipEntry::kFile, ""},
      {top + "/quorvelin", "#!/bin/sh\necho \"started " + version + "\" >> \"$QV_UPDATE_TEST_RECORD\"\n", 0755,
       ZipEntry::kFile, ""},
  };
  for (const char *name : {"libexec/quorvelin-helper", "libexec/quorvelin-helper-install",
                           "libexec/quorvelin-update-install"}) {
    entries.push_back({top + "/" + name, "#!/bin/sh\n", 0755, ZipEntry::kFile, ""});
  }
  for (const char *name : {"libexec/libquorcore.so.1", "systemd/quorvelin-helper.socket",
                           "systemd/quorvelin-helper.service"}) {
    entries.push_back({top + "/" + name, "x\n", 0644, ZipEntry::kFile, ""});
  }
  return entries;
}

// A bundle with one more entry that unpacks to `bytes` zeros (written in
// blocks, so the archive stays small in memory).
inline std::string make_bomb(const std::vector<ZipEntry> &bundle, std::uint64_t bytes) {
  std::vector<char> buffer(64u << 20);
  size_t used = 0;
  archive *writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const auto &e : bundle) {
    archive_entry *entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.kind == ZipEntry::kDirectory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, e.mode);
    if (e.kind == ZipEntry::kFile) archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(writer, entry);
    if (!e.content.empty()) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_entry *entry = archive_entry_new();
  archive_entry_set_pathname(entry, (bundle.front().name + "zeros").c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes));
  archive_write_header(writer, entry);
  const std::string block(1u << 20, '\0');
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    archive_write_data(writer, block.data(), static_cast<size_t>(std::min<std::uint64_t>(block.size(), bytes - done)));
  }
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);
  return std::string(buffer.data(), used);
}

class Ed25519Key {
 public:
  Ed25519Key() {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  // The key whose 32-byte private seed is given in hex.
  explicit Ed25519Key(const std::string &seed_hex) {
    unsigned char seed[32];
    for (size_t i = 0; i < 32 && 2 * i + 1 < seed_hex.size(); ++i) {
      seed[i] = static_cast<unsigned char>(std::stoi(seed_hex.substr(2 * i, 2), nullptr, 16));
    }
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  }
  ~Ed25519Key() { EVP_PKEY_free(key_); }
  Ed25519Key(const Ed25519Key &) = delete;
  Ed25519Key &operator=(const Ed25519Key &) = delete;

  std::string public_hex() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out;
  }

  std::string sign(const std::string &bytes) const {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t len = sizeof signature;
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, signature, &len, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char *>(signature), len);
  }

 private:
  EVP_PKEY *key_ = nullptr;
};

inline void write_file(const std::filesystem::path &path, const std::string &bytes, unsigned mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  chmod(path.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string sha256_hex(const std::string &bytes) {
  unsigned char digest[32];
  unsigned int size = sizeof digest;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Lists in the tree's "bundle.json" every other file of the tree with its
// SHA-256 ("files"), as the description of an installed package does.
inline void describe_files(const std::filesystem::path &tree) {
  std::map<std::string, std::string> files;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(tree)) {
    const std::string name = entry.path().lexically_relative(tree).string();
    if (entry.is_regular_file() && !entry.is_symlink() && name != "bundle.json") {
      files[name] = sha256_hex(read_file(entry.path()));
    }
  }
  std::string description = read_file(tree / "bundle.json");
  description.erase(description.find_last_of('}'));
  description += ",\"files\":{";
  for (const auto &[name, digest] : files) {
    description += (description.back() == '{' ? "\"" : ",\"") + name + "\":\"" + digest + "\"";
  }
  write_file(tree / "bundle.json", description + "}}");
}

// Every entry of the tree: relative path, kind, mode and content or link target.
inline std::map<std::string, std::string> tree_digest(const std::filesystem::path &root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    lstat(entry.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) what += read_file(entry.path());
    if (S_ISLNK(st.st_mode)) what += std::filesystem::read_symlink(entry.path()).string();
    out[entry.path().lexically_relative(root).string()] = what;  // a link named as itself, not as what it points to
  }
  return out;
}

}  // namespace qv::app::updates::testing
