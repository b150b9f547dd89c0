#pragma once
// Account documents kept beside the tests, as the service sends them.

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvelin_core::testing {

inline nlohmann::json load_fixture(const std::string& name) {
  std::ifstream in(std::string(QV_APP_CORE_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

}  // namespace quorvelin_core::testing
