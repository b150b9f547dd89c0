// The device key under concurrent first use: requests in several threads and
// in two processes, all on a home with no key yet, must end with one key on
// disk that every request presents.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "app/backend/account/config_envelope.h"
#include "app/backend/account/tests/account_fixture.h"

namespace qv::app::account {
namespace {

using namespace testing;

// The device id a prepared request carries, or empty on failure.
std::string device_id_of_new_request() {
  http::Request request;
  const auto binding = prepare_app_config_request(request);
  if (!binding.value) return {};
  for (const auto& h : request.headers) {
    if (h.name == "x-quorvelin-device-id") return h.value;
  }
  return {};
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Only the key file and the log remain in the folder: no temporary files left.
void expect_only_key_and_log(const fs::path& support) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(support)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{std::string(kKeyFileName), "client-native.log"}));
}

TEST(DeviceKey, ThreadsOnAFreshHomeShareOneKey) {
  TempHome home;
  constexpr int kThreads = 6;
  std::vector<std::string> ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&ids, i] { ids[i] = device_id_of_new_request(); });
  }
  ASSERT_FALSE(ids[0].empty());
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);

  const std::string key_bytes = read_file(home.support() / std::string(kKeyFileName));
  EXPECT_EQ(count_of(home.log(), "device key created"), 1u) << home.log();
  expect_only_key_and_log(home.support());
  // A later request reads the same key and leaves the file alone.
  EXPECT_EQ(device_id_of_new_request(), ids[0]);
  EXPECT_EQ(read_file(home.support() / std::string(kKeyFileName)), key_bytes);
}

TEST(DeviceKey, TwoProcessesOnAFreshHomeShareOneKey) {
  TempHome home;
  // Each child prepares a request at once and writes its device id to a pipe.
  struct Child {
    pid_t pid = -1;
    int out = -1;
  };
  std::vector<Child> children(2);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  for (auto& c : children) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    c.pid = fork();
    ASSERT_GE(c.pid, 0);
    if (c.pid == 0) {
      close(fds[0]);
      close(go[1]);
      char start;
      if (read(go[0], &start, 1) != 0) _exit(3);  // both start when the parent closes its end
      const std::string id = device_id_of_new_request();
      const bool ok = !id.empty() && write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
      _exit(ok ? 0 : 2);
    }
    close(fds[1]);
    c.out = fds[0];
  }
  close(go[0]);
  close(go[1]);

  std::vector<std::string> ids;
  for (auto& c : children) {
    std::string id;
    char buf[256];
    for (ssize_t n; (n = read(c.out, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      id.append(buf, static_cast<size_t>(n));
    }
    close(c.out);
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ids.push_back(id);
  }
  ASSERT_FALSE(ids[0].empty());
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(count_of(home.log(), "device key created"), 1u) << home.log();
  expect_only_key_and_log(home.support());
  EXPECT_EQ(device_id_of_new_request(), ids[0]);
}

}  // namespace
}  // namespace qv::app::account
