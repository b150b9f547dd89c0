/*
 * Table tests for diagnostic_grade's inclusive thresholds and its texts, and for
 * tun_interface_from's choice of device from a list of interface addresses.
 */
#include <gtest/gtest.h>

#include "app/backend/diagnostics/network_diagnostic.h"
#include "app/backend/diagnostics/tun_interface.h"

namespace qv::app::diagnostics {
namespace {

TEST(DiagnosticGrade, ThresholdsAreInclusive) {
  struct Case {
    bool connected;
    std::uint64_t ok, total;
    const char* level;
  };
  // Near the boundaries, 10 of 13 gives 1000 < 1040, so it drops to the middle grade; 7 of 13
  // gives 700 < 715, so it drops to the lowest.
  const Case cases[] = {
      {false, 13, 13, "未接管网络"}, {false, 0, 0, "未接管网络"},
      {true, 13, 13, "优秀"},        {true, 11, 13, "优秀"},   // 1100 >= 1040
      {true, 10, 13, "可用"},        {true, 8, 13, "可用"},    // 800 >= 715
      {true, 7, 13, "异常"},         {true, 0, 13, "异常"},
      {true, 10, 12, "优秀"},        // one probe faulted: 1000 >= 960
      {true, 0, 0, "异常"},          // connected and nothing measured: the lowest grade
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diagnostic_grade(c.connected, c.ok, c.total).first, c.level) << c.ok << "/" << c.total;
  }
  EXPECT_EQ(diagnostic_grade(true, 13, 13).second, "当前节点适合 AI、海外办公与主流服务访问。");
  EXPECT_EQ(diagnostic_grade(true, 10, 13).second, "基础网络可用，但部分海外服务异常，建议切换日本或新加坡线路复测。");
  EXPECT_EQ(diagnostic_grade(true, 1, 13).second, "多数海外服务不可达，建议断开重连或切换线路。");
  EXPECT_EQ(diagnostic_grade(false, 1, 13).second, "当前未检测到本机 TUN 接管，请先连接后再诊断。");
}

TEST(TunInterface, TheDaemonsDeviceWithTheTunnelRange) {
  using List = std::vector<InterfaceAddress>;
  const std::pair<List, std::optional<std::string>> cases[] = {
      {List{{"eth0", "172.19.0.2"}, {"qvtun7", "172.19.0.1"}}, "qvtun7"},
      {List{{"qvtun", "172.19.0.1"}}, "qvtun"},
      {List{{"qvtu", "172.19.0.1"}}, std::nullopt},
      {List{{"qvtun1", "172.19.1.1"}}, std::nullopt},
      {List{{"qvtun1", "10.0.0.1"}, {"qvtun2", "172.19.0.5"}}, "qvtun2"},
      {List{}, std::nullopt},
  };
  for (const auto& [list, expected] : cases) EXPECT_EQ(tun_interface_from(list), expected);
}

}  // namespace
}  // namespace qv::app::diagnostics
