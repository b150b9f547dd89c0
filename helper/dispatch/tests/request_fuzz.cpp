// Request texts, plan documents and engine error documents from outside: each
// gets exactly one well-formed reply or a typed refusal, never a crash.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/dispatch/dispatcher.h"
#include "helper/engine_bridge/engine_inputs.h"
#include "helper/engine_bridge/quorcore_runtime.h"
#include "helper/errors/daemon_error.h"

namespace {

using namespace qv::helper;

// Refuses to build the lifecycle, so every action ends in the dispatcher's own answers.
class RefusingSource : public LifecycleSource {
 public:
  TunnelLifecycle& lifecycle() override { throw daemon_error("VPN 服务缺少规则包"); }
  bool network_clean() const override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static RefusingSource source;
  static Dispatcher dispatcher(source, [](const std::string&) {});

  int replies = 0;
  dispatcher.handle(text, 1000, 7, [&replies](std::uint64_t id, std::string reply) {
    ++replies;
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (id != 7 || !parsed.is_object() || !parsed.contains("ok") || parsed["helperBuild"] != 206) std::abort();
  });
  if (replies != 1) std::abort();

  try {
    QuorCoreRuntime::parse_plan(text);
  } catch (const DaemonError&) {
  }
  QuorCoreRuntime::decode_error(text.c_str());

  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    try {
      make_engine_inputs(read_configuration(parsed), [](const Configuration&) { return std::string("/rules.qvr"); });
    } catch (const DaemonError&) {
    }
  }
  return 0;
}
