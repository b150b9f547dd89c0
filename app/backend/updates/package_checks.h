// Checks of a downloaded update package before anything of it is used: the
// detached Ed25519 signature over the package bytes against the pinned key,
// the safe unpacking of the zip archive, and the bundle description inside.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::app::updates {

// True when `signature` (64 raw bytes) signs `package` under the Ed25519
// public key given as 64 hexadecimal digits.
bool signature_valid(std::string_view package, std::string_view signature, std::string_view public_key_hex);

// Unpacks the zip archive `package` into the empty directory `into`. Every
// entry is checked before it is written: absolute paths, ".." segments,
// symbolic and hard links, device nodes, FIFOs and sockets are refused (the
// whole archive fails), set-id and sticky bits are dropped. Returns the
// failure text, or nothing on success.
std::optional<std::string> unpack_zip(std::string_view package, const std::filesystem::path &into);

// The first entry of `directory` with the extension ".app", in listing order.
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path &directory);

// The bundle's "bundle.json" names `identifier` kBundleIdentifier and
// `version` equal to `expected`, and it holds an executable bin/quorvelin.
// Returns the failure message shown to the user, or nothing.
std::optional<std::string> verify_update_bundle(const std::filesystem::path &bundle, const std::string &expected);

}  // namespace qv::app::updates
