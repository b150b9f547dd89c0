// Update installation: check again, download the package, prove it authentic
// (SHA-256 from the manifest, detached Ed25519 signature against the pinned
// key) before anything is unpacked, unpack it safely, verify the bundle, then
// hand the swap to the installer script and end the application 500 ms after
// answering. One installation runs at a time in the process.
#pragma once

#include "app/backend/bridge/command_result.h"
#include "app/backend/state/app_handle.h"
#include "app/backend/state/app_state.h"
#include "app/backend/updates/update_policy.h"

namespace qv::app::updates {

CommandResult run_update_install(AppState &state, AppHandle &app, const UpdatePolicy &policy);

// Where the detached signature of the package at `download_url` is: the same
// URL with ".sig" added to its path (before any query).
std::string signature_url(const std::string &download_url);

}  // namespace qv::app::updates
