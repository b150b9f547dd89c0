// Checks of a downloaded update package before anything of it is used: the
// detached Ed25519 signature over the package bytes against the pinned key,
// the safe unpacking of the zip archive, and the bundle description inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::app::updates {

// The one bound on a package: the application refuses a larger download (and
// stops one that grows past it), the installer a larger staged package. Far
// above a whole installed tree, which packs to a few tens of MiB.
inline constexpr std::uint64_t kLargestPackageBytes = std::uint64_t{256} << 20;
// The one bound on the package's detached signature (64 bytes): the
// application refuses a larger download, the installer a larger staged file.
inline constexpr std::size_t kLargestSignatureBytes = 4096;

// True when `signature` (64 raw bytes) signs `package` under the Ed25519
// public key given as 64 hexadecimal digits.
bool signature_valid(std::string_view package, std::string_view signature, std::string_view public_key_hex);

// The same check over a package that passes by piece by piece, so a package
// can be copied and checked in one pass with memory for one piece only. It is
// RFC 8032's verification (the signature's scalar below the group order, the
// SHA-512 of R, A and the message reduced, [S]B - [h]A encoding to R) over a
// hash fed as the bytes go by; a key that is not a point of the prime-order
// group is refused, as no signing key yields one.
class SignatureCheck {
 public:
  SignatureCheck(std::string_view signature, std::string_view public_key_hex);
  ~SignatureCheck();
  SignatureCheck(const SignatureCheck &) = delete;
  SignatureCheck &operator=(const SignatureCheck &) = delete;

  void add(std::string_view bytes);
  // Whether the signature signs everything added; asked once, at the end.
  bool valid();

 private:
  struct State;
  std::unique_ptr<State> state_;  // none when the signature or key cannot be used at all
};

// What unpacking may write at most: the whole application is far below both.
struct UnpackLimits {
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;
  std::size_t max_entries = 20000;
};

// Unpacks the zip archive `package` into the empty directory `into`. Every
// entry is checked before it is written: absolute paths, ".." segments,
// symbolic and hard links, device nodes, FIFOs and sockets are refused (the
// whole archive fails), set-id and sticky bits are dropped, and the entries
// and bytes written stay within `limits` (an entry's declared size counts
// before it is written). Returns the failure text, or nothing on success.
std::optional<std::string> unpack_zip(std::string_view package, const std::filesystem::path &into,
                                      const UnpackLimits &limits = {});
// The same, reading the archive from the open file `package_fd` as it goes
// (memory for one block, whatever the package's size); the descriptor stays
// open and is the caller's.
std::optional<std::string> unpack_zip(int package_fd, const std::filesystem::path &into,
                                      const UnpackLimits &limits = {});

// The first entry of `directory` with the extension ".app", in listing order.
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path &directory);

// How an installation is laid out. Self-contained: a per-user <dir>.app with
// bin/quorvelin and the swap its installer script runs
// (libexec/quorvelin-tree-swap). Installed: the root-owned application directory
// (/opt/quorvelin) with the application, the helper daemon, the engine, both
// installers and the daemon's units.
enum class BundleLayout { kSelfContained, kInstalled };

// The bundle's "bundle.json" names `identifier` kBundleIdentifier and
// `version` equal to `expected`, and it holds the executables (and, installed,
// the engine and units) of `layout`. A description that lists the bundle's
// files ("files": each path inside the bundle with the SHA-256 of its content,
// in hex; the build writes it when it installs a self-contained bundle) holds
// for every one of them: a regular file reached without a link, with that
// content. Descriptions without the list (older packages) stay valid. Returns
// the failure message shown to the user, or nothing.
std::optional<std::string> verify_update_bundle(const std::filesystem::path &bundle, const std::string &expected,
                                                BundleLayout layout = BundleLayout::kSelfContained);

// Whether the bundle's description lists its files (see verify_update_bundle).
bool describes_its_files(const std::filesystem::path &bundle);

// The trimmed "version" of the bundle's "bundle.json", or nothing when it
// cannot be read.
std::optional<std::string> bundle_version(const std::filesystem::path &bundle);

}  // namespace qv::app::updates
