/*
 * Runs the scripted actions. request() parses the text as JSON and picks the action. It then
 * replies on the calling thread, parks the reply in held_, or hands work to later(), which starts
 * one thread per task and keeps it in threads_. mutex_ guards state_, held_ and threads_, which
 * these threads share with owner_gone(). The destructor joins the threads, so their replies and
 * state changes finish before the handler goes away.
 */
#include "helper/service/tests/scripted_handler.h"

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

namespace qv::helper::testing {

using nlohmann::json;

ScriptedHandler::~ScriptedHandler() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // The threads are taken out under the lock and joined outside it, because each thread's work
    // takes mutex_ itself; joining while holding the lock would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void ScriptedHandler::later(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  threads_.emplace_back(std::move(work));
}

void ScriptedHandler::request(std::string text, uint32_t peer_euid, uint64_t id, Reply reply) {
  // With exceptions off, malformed text gives a discarded value that is not an object, so action
  // stays empty and the request gets the "unknown" reply.
  json request = json::parse(text, nullptr, false);
  const std::string action = request.is_object() && request.contains("action") && request["action"].is_string()
                                 ? request["action"].get<std::string>()
                                 : "";
  if (action == "ping") {
    reply(id, json{{"status", "stopped"}}.dump());
  } else if (action == "echo") {
    reply(id, json{{"id", id}, {"euid", peer_euid}, {"size", text.size()}}.dump());
  } else if (action == "sized") {
    // A reply of exactly "bytes" bytes: {"pad":"ppp..."}.
    const std::size_t bytes = request.value("bytes", std::size_t{10});
    // Ten is the length of {"pad":""}, so bytes 14 gives four 'p's and a 14-byte reply; any value
    // below 10 still gives 10 bytes.
    reply(id, "{\"pad\":\"" + std::string(bytes > 10 ? bytes - 10 : 0, 'p') + "\"}");
  } else if (action == "hold") {
    std::lock_guard lock(mutex_);
    held_.emplace_back(id, std::move(reply));
  } else if (action == "release") {
    std::vector<std::pair<uint64_t, Reply>> held;
    {
      std::lock_guard lock(mutex_);
      // Swapping empties held_, so holds arriving later wait for the next release.
      held.swap(held_);
    }
    later([held = std::move(held), id, reply = std::move(reply)] {
      for (const auto& [held_id, held_reply] : held) held_reply(held_id, json{{"released", held_id}}.dump());
      reply(id, json{{"releasedCount", held.size()}}.dump());
    });
  } else if (action == "start") {
    later([this, id, reply = std::move(reply)] {
      {
        std::lock_guard lock(mutex_);
        state_ = "connected";
      }
      reply(id, json{{"status", "connected"}}.dump());
    });
  } else if (action == "status") {
    const int delay_ms = request.value("delayMs", 0);
    later([this, id, delay_ms, reply = std::move(reply)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      std::string state;
      {
        std::lock_guard lock(mutex_);
        state = state_;
      }
      reply(id, json{{"status", state}}.dump());
    });
  } else {
    reply(id, json{{"ok", false}, {"error", "unknown"}}.dump());
  }
}

void ScriptedHandler::owner_gone() {
  std::lock_guard lock(mutex_);
  if (state_ != "connected") return;
  state_ = "disconnecting";
  // mutex_ is already held here, so the thread is added directly; calling later() would lock the
  // non-recursive mutex a second time.
  threads_.emplace_back([this] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::lock_guard inner(mutex_);
    state_ = "stopped";
  });
}

void ScriptedHandler::shutdown(std::function<void()> done) {
  later([done = std::move(done)] {
    if (const char* marker = std::getenv("QV_TEST_SHUTDOWN_MARKER")) std::ofstream(marker) << "stopped\n";
    done();
  });
}

}  // namespace qv::helper::testing
