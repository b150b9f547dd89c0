/*
 * Two desktop commands. Opening a link validates it with libcurl's URL parser, accepts only http
 * and https, and hands the normalised URL to xdg-open as a detached process. Copying starts
 * wl-copy or xclip with a pipe as its standard input and writes the text with SIGPIPE held back.
 * It then closes the pipe so the tool sees end of input, and polls for the tool's exit for up to
 * ten seconds. A non-zero exit, a signal or the timeout each fail the command.
 */
#include "app/backend/system/system_commands.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "app/backend/files/process.h"
#include "kit/unicode_space.h"

namespace qv::app::system {
namespace {

constexpr auto kClipboardToolLimit = std::chrono::seconds(10);

// The normalised form of an absolute http or https URL, else nullopt.
std::optional<std::string> web_url(const std::string& text) {
  // curl_url_cleanup frees the handle on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse. Text without a scheme fails here, while other
  // schemes are refused by the explicit check below.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  const std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return std::nullopt;
  char* full = nullptr;
  // The URL read back is libcurl's normalised form, and that is what xdg-open receives.
  if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return std::nullopt;
  std::string out = full;
  curl_free(full);
  return out;
}

// The clipboard tool of the session: wl-copy under Wayland, else xclip.
std::vector<std::string> clipboard_tool() {
  // An empty WAYLAND_DISPLAY counts as no Wayland session.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) return {"wl-copy"};
  return {"xclip", "-selection", "clipboard", "-in"};
}

// Writes all of `text` to `fd`; SIGPIPE is held back for this thread so a
// tool that exits early gives EPIPE instead of ending the application.
std::string write_all(int fd, const std::string& text) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  std::string error;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried, and a short write continues from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      break;
    }
    if (n == 0) {
      error = "write accepted no bytes";
      break;
    }
    done += static_cast<size_t>(n);
  }
  // EPIPE is recognised by its error text. The SIGPIPE it raised is still pending and is consumed
  // before the old mask returns, so it is never delivered.
  if (error == std::strerror(EPIPE)) {
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);  // drop the pending SIGPIPE
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return error;
}

}  // namespace

CommandResult open_external_url(const std::string& url) {
  // Unicode space around the link is trimmed before parsing, so a pasted link with a trailing
  // space still opens.
  const auto parsed = web_url(std::string(qc::kit::trim_unicode_space(url)));
  if (!parsed) return BridgeResponse::fail("链接无效，仅允许打开 HTTP/HTTPS 地址");
  if (auto err = spawn_detached("xdg-open", {*parsed}); !err.empty()) {
    return BridgeResponse::fail("无法打开浏览器：" + err);
  }
  return answer(true, "已打开浏览器");
}

CommandResult copy_to_clipboard(const std::string& text) {
  if (text.empty()) return BridgeResponse::fail("复制内容为空");
  const auto tool = clipboard_tool();
  int in_pipe[2];
  // O_CLOEXEC keeps the write end out of the tool. If the tool inherited it, its input would never
  // reach end of file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return BridgeResponse::fail(std::string("无法访问剪贴板：") + std::strerror(errno));
  // The tool may stay behind to serve the selection: it must not hold our output open.
  const StartedProgram started = start_program({.program = tool[0],
                                                .args = {tool.begin() + 1, tool.end()},
                                                .in = ChildStream::from(in_pipe[0]),
                                                .out = ChildStream::null(),
                                                .err = ChildStream::null()});
  // The parent's copy of the read end is closed at once, so a tool that exits early makes the
  // write fail with EPIPE instead of blocking.
  close(in_pipe[0]);
  if (started.error != 0) {
    close(in_pipe[1]);
    return BridgeResponse::fail(std::string("无法访问剪贴板：") + std::strerror(started.error));
  }
  const pid_t pid = started.pid;
  if (auto err = write_all(in_pipe[1], text); !err.empty()) {
    close(in_pipe[1]);
    // On a failed write, the tool is left to reap_later instead of being waited for here.
    reap_later(pid);
    return BridgeResponse::fail("写入剪贴板失败：" + err);
  }
  close(in_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + kClipboardToolLimit;
  int status = 0;
  for (;;) {
    // Polls every 5 ms, so the 10 s limit allows about 2000 checks before the tool is killed and
    // reaped.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return BridgeResponse::fail(std::string("剪贴板写入未完成：") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return BridgeResponse::fail(std::string("剪贴板写入未完成：") + std::strerror(ETIMEDOUT));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Example: xclip exiting with 1 gives "exit status: 1", and a tool killed by SIGTERM gives
  // "signal: 15".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string how = WIFEXITED(status) ? "exit status: " + std::to_string(WEXITSTATUS(status))
                                              : "signal: " + std::to_string(WTERMSIG(status));
    return BridgeResponse::fail("剪贴板工具退出异常：" + how);
  }
  return answer(true, "已复制");
}

}  // namespace qv::app::system
