// What the start after a failed per-user swap tells the user: the installer
// script, once the application had exited for an update that then did not
// go in, leaves a record in the update's staging folder (installer_script.h).
#pragma once

#include <optional>
#include <string>

namespace qv::app::updates {

// The sentence for the latest such update (its version, the step that failed
// and that the installed version stays), once: every record goes when it has
// been read. Nothing when there is none, or when the running version already
// is that update's or a later one.
std::optional<std::string> take_not_installed_notice();

}  // namespace qv::app::updates
