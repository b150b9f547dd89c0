// Stands in for any program the application starts: writes the descriptors
// it was started with to the file $QV_DESCRIPTOR_REPORT, one line, numbers in
// order, each past 2 with what it is ("9=/tmp/x/update.lock"). Given "-in",
// as the clipboard tool is, it first reads its standard input to the end.
// With $QV_SIGNAL_REPORT it also writes there the signals it was started with
// ignored and blocked ("ignored: 1 13; blocked: 15"), by number.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const char* report = std::getenv("QV_DESCRIPTOR_REPORT");
  if (!report) return 2;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 2;
  std::vector<int> held;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) held.push_back(fd);
  }
  ::closedir(dir);
  std::sort(held.begin(), held.end());
  std::string line;
  for (const int fd : held) {
    if (!line.empty()) line += ' ';
    line += std::to_string(fd);
    if (fd <= 2) continue;
    char target[512];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    line += '=' + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  line += '\n';

  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-in") != 0) continue;
    char chunk[4096];
    while (::read(0, chunk, sizeof chunk) > 0) {
    }
  }
  if (const char *signals = std::getenv("QV_SIGNAL_REPORT")) {
    std::string ignored, blocked;
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (int number = 1; number < SIGRTMIN; ++number) {
      struct sigaction action {};
      if (::sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
        ignored += ' ' + std::to_string(number);
      }
      if (::sigismember(&mask, number) == 1) blocked += ' ' + std::to_string(number);
    }
    const std::string text = "ignored:" + ignored + "; blocked:" + blocked + "\n";
    const int fd = ::open(signals, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 2;
    ::close(fd);
  }
  const int out = ::open(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 2;
  const bool written = ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return ::close(out) == 0 && written ? 0 : 2;
}
