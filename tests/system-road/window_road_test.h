#pragma once
// The base of the tests of the real window: a WindowRoadWorld per test
// (skipped where the machine cannot run it), the application's log printed
// after a failure, and the steps these tests share.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "system-road/window_road_world.h"

namespace qv::system_road {

class WindowRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = WindowRoadWorld::skip_reason()) GTEST_SKIP() << *reason;
    world_ = std::make_unique<WindowRoadWorld>();
  }

  void TearDown() override {
    if (HasFailure() && world_) std::cout << world_->app_log() << std::endl;
    world_.reset();
  }

  WebDriver& page() { return world_->page(); }

  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    return world_->invoke(command, args);
  }

  bool wait_phase(const std::string& wanted, std::chrono::seconds bound = std::chrono::seconds(180)) {
    return page().wait_until([&] { return world_->phase() == wanted; }, bound);
  }

  // One click on the connect button once it takes clicks, then the phase it
  // should reach (a connect may take long under load).
  bool toggle_to(const std::string& wanted) {
    world_->click_toggle();
    return wait_phase(wanted);
  }

  // The whole screen, a native alert over the window included
  // (artifacts/window-road/<name>.png).
  std::string screen_shot(const std::string& name) {
    const std::string path = world_->screen_shot(name);
    std::cout << "screenshot: " << path << std::endl;
    return path;
  }

  std::unique_ptr<WindowRoadWorld> world_;
};

}  // namespace qv::system_road
