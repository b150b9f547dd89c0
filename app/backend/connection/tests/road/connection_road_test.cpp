// The connect button on the whole road: the application's back end, run as a
// normal user, connects through the daemon road and the real daemon and
// engine in a client namespace to the REALITY and Hysteria 2 test servers,
// changes route mode and exit country on the running tunnel, disconnects, and
// the namespace's network is as it was.

#include "connection_road_fixture.h"

namespace qv::app::road {
namespace {

class ConnectionOnTheDaemonRoad : public ConnectionRoad {
 protected:
  void SetUp() override {
    ConnectionRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_daemon();
    start_back_end();
  }
};

TEST_F(ConnectionOnTheDaemonRoad, ConnectChangeLiveAndDisconnect) {
  connect_and_fetch();
  if (HasFatalFailure()) return;
  const std::string tunnel_dns = nameserver_of(read_file(dir_.file("resolv.conf")));
  json status;

  json mode = ask("route global");
  EXPECT_EQ(mode["message"], "代理模式已更新") << mode;
  EXPECT_EQ(world_->http_get("a.test", tunnel_dns), "sink");

  json country = ask("country us");
  EXPECT_EQ(country["ok"], true) << country;
  EXPECT_EQ(country["message"], "已切换国家和地区") << country;
  EXPECT_EQ(country["data"]["exitCountryCode"], "US") << country;
  ASSERT_EQ(ask("idle")["idle"], true);
  status = status_until(true);
  EXPECT_EQ(status["data"]["countryPreference"], "US") << status;
  EXPECT_EQ(world_->http_get("a.test", nameserver_of(read_file(dir_.file("resolv.conf")))), "sink");

  json stopped = ask("disconnect");
  EXPECT_EQ(stopped["message"], "已断开网络保护") << stopped;
  status = status_until(false);
  EXPECT_EQ(status["data"]["connected"], false) << status;
  EXPECT_EQ(world_->network_snapshot(), network_before_);
  EXPECT_EQ(read_file(dir_.file("resolv.conf")), kResolvConfBefore);
}

}  // namespace
}  // namespace qv::app::road
