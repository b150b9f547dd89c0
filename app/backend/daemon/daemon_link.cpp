#include "app/backend/daemon/daemon_link.h"

#include "app/backend/tasks/app_loop.h"

namespace qv::app::daemon {
namespace {

// Nothing goes on the wire that the daemon could not read as UTF-8.
constexpr const char* kEncodeFailed = "VPN 请求编码失败";

Failure failure_of(helper::ClientFailure failure) {
  using helper::ClientFailure;
  switch (failure) {
    case ClientFailure::Unavailable: return {Failure::Kind::Unavailable, std::string(helper::failure_text(failure))};
    case ClientFailure::IdentityFailed:
      return {Failure::Kind::IdentityFailed, std::string(helper::failure_text(failure))};
    case ClientFailure::TooLarge: return {Failure::Kind::Unsendable, std::string(helper::failure_text(failure))};
    case ClientFailure::Unencodable: return {Failure::Kind::Unsendable, kEncodeFailed};
    case ClientFailure::NotConfirmed: return {Failure::Kind::NotConfirmed, std::string(helper::failure_text(failure))};
  }
  return {Failure::Kind::Unavailable, std::string(helper::failure_text(failure))};
}

}  // namespace

DaemonLink::DaemonLink(helper::HelperClientOptions options)
    : options_(std::move(options)), client_(std::make_unique<helper::HelperClient>(options_)) {}

void DaemonLink::send(const helper::Request& request, std::function<void(Answer)> done) {
  // The client answers on its reader thread, or at once for what it refuses
  // itself; either way the answer is read and handled on the loop.
  client_->exchange(helper::to_json(request), [done = std::move(done)](helper::HelperClient::Outcome outcome) mutable {
    app_loop().post([done = std::move(done), outcome = std::move(outcome)]() mutable {
      if (auto* failure = std::get_if<helper::ClientFailure>(&outcome)) return done(failure_of(*failure));
      done(helper::read_daemon_reply(std::move(std::get<nlohmann::json>(outcome))));
    });
  });
}

void DaemonLink::reconnect() { client_ = std::make_unique<helper::HelperClient>(options_); }

}  // namespace qv::app::daemon
