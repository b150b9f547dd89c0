// The engine is shared by the DNS handlers and the routed outbound and may be
// used from several threads: state, router and resolver list under their locks.

#include <gtest/gtest.h>

#include <thread>

#include "dns/dns_engine.h"
#include "dns/tests/dns_wire.h"
#include "rulepack/tests/test_files.h"

namespace qc::dns {
namespace {

using boost::asio::ip::make_address;

TEST(DnsEngineConcurrency, StateRouterAndResolversFromManyThreads) {
  auto pack = rulepack::RulePack::from_bytes(rulepack::test::fixture("router"));
  ASSERT_TRUE(pack);
  auto router = policy::PolicyRouter::create(*pack, 0, "main", {}, {"probe.example"});
  ASSERT_TRUE(router);
  const boost::asio::ip::udp::endpoint resolver(make_address("127.0.0.1"), 53);
  auto created = DnsEngine::create(*router, {resolver}, std::chrono::seconds(1), nullptr, false);
  ASSERT_TRUE(created);
  const SharedDnsEngine engine = *created;

  test::Bytes response = test::header(1, 0x81, 0x80, 0, 1);
  test::put_record(response, kTypeA, 30, {10, 0, 0, 1});
  response[12 + 0] = 0;  // owner name: root, so the record stands alone
  response.erase(response.begin() + 13);

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string name = "n" + std::to_string(t) + "-" + std::to_string(i % 300) + ".example";
        auto fake = engine->fake_ip_for(name);
        ASSERT_TRUE(fake);
        EXPECT_EQ(engine->domain_for(*fake), name);
        ASSERT_TRUE(engine->remember_answers(name, response));
        (void)engine->domain_for(make_address("10.0.0.1"));
        if (i % 100 == 0) {
          engine->replace_router(engine->router());
          ASSERT_TRUE(engine->replace_resolvers({resolver, resolver}));
          EXPECT_FALSE(engine->local_resolvers().empty());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(engine->fake_count(), 1200u);
}

}  // namespace
}  // namespace qc::dns
