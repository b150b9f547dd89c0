#pragma once
// A crash at one exact step of the daemon: the kernel holds every open of a
// file in the watched folders until this watcher allows it (a fanotify
// permission event), so the n-th open of a file of a given name is where the
// opener gets SIGKILL. The kill is sent before the open is allowed, so the
// process never runs another instruction of its own after that open.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qv::helper::road {

class KillAtOpen {
 public:
  // Kills whoever opens a file named `name` in one of `directories` for the
  // `nth` time (counting from 1). ok() is false when the kernel refused the watch.
  KillAtOpen(const std::vector<std::string>& directories, std::string name, int nth)
      : name_(std::move(name)), nth_(nth) {
    fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC);
    ok_ = fan_ >= 0 && stop_ >= 0;
    for (const std::string& directory : directories) {
      ok_ = ok_ && fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                                 directory.c_str()) == 0;
    }
    if (ok_) watcher_ = std::thread([this] { watch(); });
  }
  ~KillAtOpen() {
    if (watcher_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      watcher_.join();
    }
    if (fan_ >= 0) ::close(fan_);
    if (stop_ >= 0) ::close(stop_);
  }
  KillAtOpen(const KillAtOpen&) = delete;
  KillAtOpen& operator=(const KillAtOpen&) = delete;

  bool ok() const { return ok_; }
  // The process killed, 0 while none was.
  pid_t killed() const { return killed_.load(); }

 private:
  void watch() {
    for (;;) {
      pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      alignas(fanotify_event_metadata) char buffer[4096];
      const ssize_t length = ::read(fan_, buffer, sizeof buffer);
      if (length <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        std::error_code error;
        const auto opened = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(event->fd), error);
        if (!error && opened.filename() == name_ && ++seen_ == nth_ && killed_.load() == 0) {
          ::kill(event->pid, SIGKILL);
          killed_.store(event->pid);
        }
        fanotify_response response{event->fd, FAN_ALLOW};
        (void)!::write(fan_, &response, sizeof response);
        ::close(event->fd);
      }
    }
  }

  std::string name_;
  int nth_;
  int seen_ = 0;
  int fan_ = -1;
  int stop_ = -1;
  bool ok_ = false;
  std::atomic<pid_t> killed_{0};
  std::thread watcher_;
};

}  // namespace qv::helper::road
