#include "helper/engine_bridge/traffic_sample.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace qv::helper {
namespace {

namespace fs = std::filesystem;

TEST(BridgeTrafficSample, InterfaceByAddressAnd64BitCounters) {
  // The loopback device holds 127.0.0.1 in every namespace; its counters come from a scratch tree.
  std::string pattern = (fs::temp_directory_path() / "qv-sample-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  fs::create_directories(root / "lo/statistics");
  // The received count exceeds 32 bits and the sent count is the largest 64-bit value, so a
  // narrower read would fail the equality below.
  std::ofstream(root / "lo/statistics/rx_bytes") << "5000000000\n";  // beyond 32 bits
  std::ofstream(root / "lo/statistics/tx_bytes") << "18446744073709551615\n";

  const auto sample = traffic_sample("127.0.0.1", root.string());
  ASSERT_TRUE(sample);
  EXPECT_EQ(*sample, (nlohmann::json{{"interface", "lo"}, {"downloadBytes", 5000000000ull},
                                     {"uploadBytes", 18446744073709551615ull}}));

  // The kernel's own tree for the same interface answers too.
  const auto live = traffic_sample("127.0.0.1", "/sys/class/net");
  ASSERT_TRUE(live);
  EXPECT_EQ((*live)["interface"], "lo");
  EXPECT_TRUE((*live)["downloadBytes"].is_number_unsigned());

  struct Case {
    const char* name;
    std::string address;
  };
  const Case absent[] = {{"no interface holds it", "192.0.2.55"}, {"not an address", "lo"}, {"empty", ""}};
  for (const auto& c : absent) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(traffic_sample(c.address, root.string()));
  }
  // The stream truncates the file and writes a non-number, so the counter read fails.
  std::ofstream(root / "lo/statistics/tx_bytes") << "garbage";
  EXPECT_FALSE(traffic_sample("127.0.0.1", root.string())) << "unreadable counters give no sample";
  fs::remove_all(root);
}

}  // namespace
}  // namespace qv::helper
