// quorvelin-update-install STAGING PID (see root_installer.h). The public key
// that signs packages is the build's own; nothing on the command line or in
// the environment can name another.
#include "app/backend/updates/installer/root_installer.h"

int main(int argc, char **argv) { return qv::app::updates::run_root_installer(argc, argv, QV_UPDATE_PUBLIC_KEY); }
