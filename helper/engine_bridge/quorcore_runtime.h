#pragma once
// One running engine connection (its runtime handle) and the wrappers of the
// engine's C interface the daemon uses. Every text the engine returns is
// copied and freed exactly once with qc_string_free; the handle is stopped
// exactly once (it is cleared under the lock before qc_runtime_stop), and the
// engine is always stopped before the socket binder it calls back into.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/lifecycle/tunnel_engine.h"
#include "helper/platform/socket_binder.h"
#include "helper/platform/tun_plan.h"

namespace qv::helper {

// An engine cancellation id, made on construction and released on destruction.
class StartCancellation {
 public:
  StartCancellation();
  ~StartCancellation();
  StartCancellation(const StartCancellation&) = delete;
  StartCancellation& operator=(const StartCancellation&) = delete;
  std::uint64_t id() const { return id_; }
  void cancel() const;

 private:
  std::uint64_t id_;
};

class QuorCoreRuntime {
 public:
  QuorCoreRuntime(std::uint64_t handle, std::unique_ptr<platform::SocketBinder> binder);
  // Performs the stop step: a connection never outlives its owner.
  ~QuorCoreRuntime();
  QuorCoreRuntime(const QuorCoreRuntime&) = delete;
  QuorCoreRuntime& operator=(const QuorCoreRuntime&) = delete;

  // The engine's plan for these inputs. Throws DaemonError 2001 (the engine's
  // sentence, "QuorCore 无法生成 TUN 计划" or "QuorCore 不支持这份连接配置"),
  // or 3001 when a tunnel value may not reach the kernel.
  static platform::TunPlan plan(const EngineInputs& inputs);
  // The plan document's reading, shared by plan() and the tests.
  static platform::TunPlan parse_plan(const std::string& document);
  // The description of a failed start's error document ("QuorCore 启动失败"
  // when it has no error message).
  static std::string decode_error(const char* document);

  std::uint64_t handle() const;
  // The engine's status document; an empty object when stopped or unreadable.
  nlohmann::json status() const;
  bool set_route_mode(const std::string& mode) const;
  // The engine's update report, mapped to an outcome (identity: the whole report).
  UpdateOutcome update_connection(const EngineInputs& inputs, const StartCancellation* cancellation) const;
  // Stops the engine once, then the binder. Safe to repeat.
  void stop();

  platform::SocketBinder& binder() const { return *binder_; }

 private:
  mutable std::mutex handle_mutex_;
  std::uint64_t handle_;
  std::unique_ptr<platform::SocketBinder> binder_;
};

// Copies an engine text, frees it, and parses it; nullopt for no text.
std::optional<std::string> take_engine_text(char* text);

}  // namespace qv::helper
