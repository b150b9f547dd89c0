#pragma once
// A stand-in daemon on a real socket behind a fresh helper controller, put in
// place of the process's controller for one test, and a home directory for
// the client log.

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/backend/daemon/previous_controller.h"
#include "app/backend/daemon/service_controller.h"
#include "app/backend/daemon/tests/test_daemon.h"
#include "app/backend/files/client_files.h"

namespace qv::app::daemon::testing {

struct ChannelFixture {
  explicit ChannelFixture(TestDaemon::Script script = nullptr, bool installed = true,
                          std::chrono::milliseconds answer_limit = std::chrono::seconds(95))
      : daemon(std::move(script)) {
    if (installed) scratch.write("installed", "helper");
    ServiceControllerOptions options;
    options.client.socket_path = daemon.socket_path();
    options.client.short_timeout = std::chrono::milliseconds(2000);
    options.client.long_timeout = std::chrono::milliseconds(20000);
    options.installed_helper = scratch.file("installed");
    options.installer.pkexec = "/bin/false";
    options.answer_limit = answer_limit;
    use_service_controller(std::make_shared<ServiceController>(options));
    use_previous_controller(nullptr);
    set_home_directory_for_tests(home.path());
  }
  ~ChannelFixture() {
    use_service_controller(nullptr);
    use_previous_controller(nullptr);
    set_home_directory_for_tests({});
  }
  std::string client_log() const {
    auto dir = app_support_dir();
    std::ifstream in(dir.dir / "client-native.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  Scratch scratch;
  Scratch home;
  TestDaemon daemon;
};

}  // namespace qv::app::daemon::testing
