/*
 * Starts a dbus-daemon and then a secrets-only gnome-keyring-daemon as children of the test
 * process. It points the process's XDG and DBUS_SESSION_BUS_ADDRESS variables at a fresh temporary
 * folder, so store calls made while the object lives reach this bus. The constructor blocks,
 * polling with the gdbus tool through run and wait_for, until three things hold: the bus socket
 * exists, the secrets name has an owner, and the default alias names the login collection. lock
 * drives the same service, and available lets tests skip when the tools are absent.
 */
#pragma once
// A real gnome-keyring on a private session bus, made for one test: its own
// dbus-daemon, runtime and data directories, the login keyring unlocked with
// a password written to the daemon's standard input. Everything it started
// is stopped and removed when it goes away.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Declared so posix_spawnp hands the children the current environment, including variables just
// set with setenv.
extern char** environ;

namespace qv::app::account::testing {

class PrivateKeyring {
 public:
  PrivateKeyring() {
    // mkdtemp rewrites the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qv-keyring-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::create_directories(dir_ + "/data");
    // The XDG base directory rules require the runtime directory to be accessible to its owner
    // only.
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    const std::string address = "unix:path=" + dir_ + "/bus";
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address}, -1);
    // The address is exported only after the socket file appears, and before the keyring starts,
    // so the keyring inherits it.
    wait_for([&] { return std::filesystem::exists(dir_ + "/bus"); });
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    int in[2];
    // O_CLOEXEC keeps the pipe out of other children; dup2 onto stdin in spawn gives the keyring a
    // copy without that flag.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"}, in[0]);
    // The parent drops its read end so that closing the write end gives the daemon end of file
    // after the 13-byte password that --unlock reads.
    close(in[0]);
    (void)!write(in[1], "test-password", 13);
    close(in[1]);
    wait_for([&] {
      // NameHasOwner answers "(true,)" once the daemon owns the secrets name.
      return run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                  "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                  "org.freedesktop.secrets"},
                 "(true,)");
    });
    // The login collection is made on first unlock; wait until it answers as the default.
    wait_for([&] {
      return run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                  "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.ReadAlias", "default"},
                 "collection/login");
    });
  }

  // The keyring is stopped before the bus, and each child is reaped; errors from removing the
  // folder go to ec so the destructor never throws.
  ~PrivateKeyring() {
    for (pid_t pid : {keyring_, bus_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        int status;
        waitpid(pid, &status, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Locks the login collection (no prompt is needed to lock).
  void lock() {
    // Lock answers with the paths it locked, so the login collection's path in the output confirms
    // the lock.
    if (!run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
              "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
              "@ao ['/org/freedesktop/secrets/collection/login']"},
             "collection/login")) {
      throw std::runtime_error("could not lock the collection");
    }
  }

  // Checks fixed /usr/bin paths, while spawn searches PATH.
  static bool available() {
    return access("/usr/bin/gnome-keyring-daemon", X_OK) == 0 && access("/usr/bin/dbus-daemon", X_OK) == 0 &&
           access("/usr/bin/gdbus", X_OK) == 0;
  }

 private:
  // Standard output and error go to /dev/null; standard input is replaced only when a descriptor
  // is given.
  static pid_t spawn(const std::vector<std::string>& args, int stdin_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
  }

  // Runs a tool and tells whether it succeeded with `expected` in its output.
  static bool run(const std::vector<std::string>& args, const std::string& expected) {
    // Each argument is wrapped in single quotes, with an inner ' written as '\'' so the shell
    // takes it literally.
    std::string cmd;
    for (const auto& a : args) {
      cmd += '\'';
      for (char c : a) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
      cmd += "' ";
    }
    cmd += "2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Success needs both a zero exit status and the expected text in the output.
    return pclose(p) == 0 && out.find(expected) != std::string::npos;
  }

  template <typename F>
  static void wait_for(F ready) {
    // Polls every 100 ms and throws once 60 seconds pass without ready() holding.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("keyring did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string dir_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

}  // namespace qv::app::account::testing
