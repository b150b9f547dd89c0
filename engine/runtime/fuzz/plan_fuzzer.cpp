// Fuzzes (profile, smart pool, options) -> plan document, and the strict
// start-configuration reader. Input: the three texts separated by 0x1E; with
// fewer parts the smart pool and then the options are absent.
// Checks: no crash, and every answer is a JSON document of the right shape.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/plan.h"
#include "runtime/smart_pool.h"
#include "runtime/start_config.h"

namespace {

// Seeds name this file as their rule package.
constexpr const char* kRulePackage = "/tmp/qv-plan-fuzz-rules.qvr";

void check_document(const std::string& text, bool ok) {
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object() || document.value("ok", !ok) != ok) std::abort();
}

std::string answer(const qc::Expected<std::string, qc::runtime::StartError>& result) {
  return result ? *result : qc::runtime::start_error_document(result.error());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::ofstream(kRulePackage, std::ios::binary) << std::string(64, 'r');
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = input.find('\x1e');
  std::string_view profile = input.substr(0, first);
  std::optional<std::string_view> smart_pool;
  std::optional<std::string_view> options;
  if (first != std::string_view::npos) {
    std::string_view rest = input.substr(first + 1);
    auto second = rest.find('\x1e');
    smart_pool = rest.substr(0, second);
    if (second != std::string_view::npos) options = rest.substr(second + 1);
  }

  if (options) {
    auto plan = qc::runtime::connection_plan_json(profile, smart_pool, *options);
    check_document(answer(plan), plan.has_value());
    (void)qc::runtime::connection_plan(profile, smart_pool, *options);
    (void)qc::runtime::read_start_config(*options);
  } else {
    auto plan = qc::runtime::profile_plan_json(profile, smart_pool);
    check_document(answer(plan), plan.has_value());
  }
  if (smart_pool) (void)qc::runtime::read_start_config(*smart_pool);
  return 0;
}
