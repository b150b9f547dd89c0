// quorvelin-update-install STAGING PID (see root_installer.h). The public key
// that signs packages is the build's own; nothing on the command line or in
// the environment can name another.
#include "app/backend/updates/installer/root_installer.h"

#ifdef QV_UPDATE_TEST_STOPS
#include <cstdlib>
#endif

int main(int argc, char **argv) {
#ifdef QV_UPDATE_TEST_STOPS
  // The tests' build only: the stage to stop at, for a test that kills the run there.
  const char *stop_at = std::getenv("QV_UPDATE_TEST_STOP_AT");
#else
  const char *stop_at = nullptr;
#endif
  return qv::app::updates::run_root_installer(argc, argv, QV_UPDATE_PUBLIC_KEY, stop_at);
}
