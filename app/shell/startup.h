// The process entry of the desktop application: the single-instance check,
// the start-up steps in their fixed order (client files, HTTP client, session
// restored from the credential store before any command can run, shared
// state), the application context on its 8 MiB thread, then the event loop.
#pragma once

namespace qv::shell {

// Flags: --background starts with the window hidden (start at login).
int run(int argc, char **argv);

}  // namespace qv::shell
