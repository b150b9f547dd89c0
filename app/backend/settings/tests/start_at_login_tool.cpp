// The start-at-login command as the application runs it, for the test in the
// installed layout: scripts/install.sh puts this program where the application
// goes, so the command sees the executable path an installed application has.
//
//   start_at_login_tool HOME on|off
//
// HOME stands for the user's home. Prints the answer's message; exit status 0
// when the command succeeded, 1 when it refused, 2 on a usage error.
#include <cstdio>
#include <string>
#include <variant>

#include "app/backend/files/client_files.h"
#include "app/backend/settings/settings_commands.h"

int main(int argc, char **argv) {
  const std::string state = argc == 3 ? argv[2] : "";
  if (state != "on" && state != "off") {
    std::fprintf(stderr, "usage: start_at_login_tool HOME on|off\n");
    return 2;
  }
  qv::app::set_home_directory_for_tests(argv[1]);
  const auto result = qv::app::settings::set_start_on_boot(state == "on");
  const auto *answer = std::get_if<qv::app::BridgeResponse>(&result);
  if (answer == nullptr) {
    std::printf("command error\n");
    return 1;
  }
  std::printf("%s\n", answer->message.c_str());
  return answer->ok ? 0 : 1;
}
