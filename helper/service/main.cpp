// quorvelin-helper: the privileged helper daemon.
#include "helper/service/helper_daemon.h"
#include "helper/service/helper_main.h"

// Leaves remove_legacy and restore_network unset, so --restore-network only reads the
// configuration and exits 0.
int main(int argc, char** argv) {
  qv::helper::HelperEntry entry;
  entry.make_handler = qv::helper::make_helper_daemon;
  return qv::helper::run_helper(argc, argv, entry);
}
