// The helper daemon's process entry and socket server with the scripted request
// handler in place of the dispatcher. QV_TEST_CLEANUP_MARKER names a file the
// previous-engine cleanup step creates, so a test can see whether it ran.
#include <cstdlib>
#include <fstream>
#include <memory>

#include "helper/service/helper_main.h"
#include "helper/service/tests/scripted_handler.h"

int main(int argc, char** argv) {
  qv::helper::HelperEntry entry;
  entry.remove_legacy = [] {
    if (const char* marker = std::getenv("QV_TEST_CLEANUP_MARKER")) std::ofstream(marker) << "cleaned\n";
  };
  entry.make_handler = [](const qv::helper::DaemonConfig&) { return std::make_unique<qv::helper::testing::ScriptedHandler>(); };
  return qv::helper::run_helper(argc, argv, entry);
}
