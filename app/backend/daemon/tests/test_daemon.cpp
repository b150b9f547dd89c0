/*
 * Test fixtures for the daemon controller. TestDaemon wraps a FrameStandIn whose handler runs the
 * optional script on every received frame. The handler either sends the script's body under that
 * frame's id or holds the request until answer() is called. Without a script, every request gets
 * the default reply envelope. Scratch owns a fresh temporary directory and deletes it with its
 * contents. write_stand_in_pkexec puts an executable shell script in that directory; on each run,
 * the script reads its exit code from a sibling file.
 */
#include "app/backend/daemon/tests/test_daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qv::app::daemon::testing {

namespace {

std::string make_directory() {
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array; on
  // success it holds the created path.
  char pattern[] = "/tmp/qv-channel-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  ::chmod(pattern, 0755);
  return pattern;
}

}  // namespace

TestDaemon::TestDaemon(Script script, uid_t uid)
    : script_(std::move(script)),
      stand_in_(
          [this](const std::shared_ptr<qv::helper::testing::StandInPeer>& peer,
                 const qv::helper::testing::StandInFrame& frame) {
            // A script result of nullopt holds the request: nothing is sent, and answer(frame.id,
            // ...) must supply the body later. With no script, reply({}) answers each request at
            // once.
            const std::optional<std::string> body = script_ ? script_(frame.request, frame.id) : reply({});
            if (body) peer->send(frame.id, *body);
            return true;
          },
          uid) {}

std::vector<std::pair<uint64_t, nlohmann::json>> TestDaemon::requests() {
  std::vector<std::pair<uint64_t, nlohmann::json>> out;
  for (auto& frame : stand_in_.received()) out.emplace_back(frame.id, std::move(frame.request));
  return out;
}

std::string TestDaemon::reply(nlohmann::json fields) {
  nlohmann::json body = {{"ok", true},           {"status", "stopped"},  {"connected", false},
                         {"connecting", false},  {"helperProtocol", 1}, {"helperBuild", 206},
                         {"networkClean", true}, {"egressOk", false},    {"egressMessage", "stopped"}};
  // Given fields overwrite the defaults key by key. For example, reply({{"status", "running"}})
  // still reports ok true and build 206, but status "running".
  for (auto& [key, value] : fields.items()) body[key] = value;
  return body.dump();
}

Scratch::Scratch() { path_ = make_directory(); }

Scratch::~Scratch() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing if the directory is already gone or
  // cannot be removed.
  std::filesystem::remove_all(path_, ignored);
}

void Scratch::write(const std::string& name, const std::string& text, unsigned mode) const {
  const std::string target = file(name);
  std::ofstream(target, std::ios::trunc) << text;
  ::chmod(target.c_str(), mode);
}

std::string write_stand_in_pkexec(const Scratch& scratch) {
  scratch.write("pkexec",
                "#!/bin/sh\n"
                "echo \"$@\" >> '" + scratch.file("pkexec.log") + "'\n"
                "code=$(cat '" + scratch.file("pkexec.code") + "')\n"
                "[ \"$code\" = 0 ] && : > '" + scratch.file("installed") + "'\n"
                "exit \"$code\"\n",
                0755);
  scratch.write("pkexec.code", "0");
  return scratch.file("pkexec");
}

}  // namespace qv::app::daemon::testing
