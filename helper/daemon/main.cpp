// quorvelin-helper: the privileged helper daemon.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "helper/cleanup/legacy_cleanup.h"
#include "helper/daemon/helper_daemon.h"
#include "helper/service/helper_main.h"

// Fills the three hooks and hands control to run_helper. Legacy removal is passed the real uid and
// prints each reported line to stderr with a fixed prefix.
int main(int argc, char** argv) {
  qv::helper::HelperEntry entry;
  entry.remove_legacy = [] {
    qv::helper::cleanup::remove_legacy_vpn(::getuid(), [](const std::string& line) {
      std::fprintf(stderr, "quorvelin-helper: %s\n", line.c_str());
    });
  };
  entry.make_handler = qv::helper::make_helper_daemon;
  entry.restore_network = qv::helper::restore_network_leftovers;
  return qv::helper::run_helper(argc, argv, entry);
}
