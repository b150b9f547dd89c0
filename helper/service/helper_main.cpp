#include "helper/service/helper_main.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "helper/protocol/constants.h"
#include "kit/heap_return.h"
#include "helper/service/daemon_config.h"
#include "helper/service/listener.h"
#include "helper/service/peer_identity.h"
#include "helper/service/service_server.h"

namespace qv::helper {
namespace {

// How long the tunnel may take to stop when the daemon is asked to end.
constexpr std::chrono::seconds kStopBound{60};
// Refused floods leave freed buffers behind; they go back to the system once
// this much was freed, checked this often.
constexpr std::chrono::seconds kHeapReturnPeriod{5};
constexpr std::size_t kHeapReturnThreshold = 4u << 20;

void log_line(const std::string& text) { std::fprintf(stderr, "quorvelin-helper: %s\n", text.c_str()); }

struct Arguments {
  std::string config = kDefaultConfigPath;
  std::string socket = std::string(kDefaultSocketPath);
  bool restore_network = false;
};

bool parse_arguments(int argc, char** argv, Arguments& out) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--config" || arg == "--socket") && i + 1 < argc) {
      (arg == "--config" ? out.config : out.socket) = argv[++i];
    } else if (arg == "--restore-network") {
      out.restore_network = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int run_helper(int argc, char** argv, const HelperEntry& entry) {
  if (::getuid() != 0) return kExitNotRoot;

  Arguments arguments;
  if (!parse_arguments(argc, argv, arguments)) {
    log_line("usage: quorvelin-helper [--config <file>] [--socket <path>] [--restore-network]");
    return kExitConfiguration;
  }

  // A stop request that comes while the daemon starts waits for the main loop,
  // which answers it only after the network is put back; until then the
  // signals' default action (ending at once) must not happen.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (entry.remove_legacy) entry.remove_legacy();

  std::string error;
  auto config = load_daemon_config(arguments.config, error);
  if (!config) {
    log_line(error + " (" + arguments.config + ")");
    return kExitConfiguration;
  }
  if (arguments.restore_network) {
    if (entry.restore_network && !entry.restore_network(*config)) {
      log_line("the network settings a previous run left could not be put back");
      return kExitNetworkNotRestored;
    }
    return 0;
  }

  // Threads started from here on keep the signals blocked; the main loop's
  // thread takes them once it listens for them.
  boost::asio::io_context io(1);
  std::unique_ptr<RequestHandler> handler = entry.make_handler(*config);

  int listen_fd = -1;
  if (auto activated = activated_listener(error)) {
    listen_fd = *activated;
  } else if (!error.empty()) {
    log_line(error);
    return kExitListener;
  } else {
    listen_fd = bind_listener(arguments.socket, error);
    if (listen_fd < 0) {
      log_line(error);
      return kExitListener;
    }
  }

  ::signal(SIGPIPE, SIG_IGN);
  ServiceServerOptions options;
  options.application = config->application;
  const UidRange users = uid_range_from_login_defs();
  options.uid_min = users.min;
  options.uid_max = users.max;
  ServiceServer server(io, listen_fd, options, *handler);
  server.start();
  boost::asio::co_spawn(io, qc::kit::return_freed_heap_every(kHeapReturnPeriod, kHeapReturnThreshold),
                        boost::asio::detached);

  boost::asio::steady_timer stop_bound(io);
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& wait_error, int) {
    if (wait_error) return;
    log_line("stopping");
    server.close();
    handler->shutdown([&io] { boost::asio::post(io, [&io] { io.stop(); }); });
    stop_bound.expires_after(kStopBound);
    stop_bound.async_wait([&io](const boost::system::error_code& timer_error) {
      if (!timer_error) {
        log_line("the tunnel did not stop in time");
        io.stop();
      }
    });
  });
  // Signals that came while the daemon started are delivered now, to the set.
  ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  io.run();
  return 0;
}

}  // namespace qv::helper
