/*
 * Runs verify_exit over a table of engine statuses and requested countries, each case either
 * passing or throwing a given code. The requested text first goes through CountryCode::normalise,
 * as the engine's input does, so the table also pins which blanks count as nothing and which are
 * trimmed. A second test checks the domain, code and text each other DaemonError maker gives.
 */
#include "helper/errors/exit_validation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "helper/errors/daemon_error.h"
#include "helper/protocol/country_code.h"

namespace qv::helper {
namespace {

using nlohmann::json;

struct ExitCase {
  const char* name;
  json status;
  std::string requested;
  std::optional<std::int64_t> code;  // nullopt: passes
};

// Builds a status that already passes the running check, so each case using it varies only the
// candidate and the exit country.
json running(json candidate, json country) {
  return {{"running", true}, {"candidateId", std::move(candidate)}, {"exitCountryCode", std::move(country)}};
}

TEST(DaemonExitValidation, Table) {
  const ExitCase cases[] = {
      {"same country upper", running("a", "jp"), "JP", std::nullopt},
      {"same country lower", running("a", "jp"), "jp", std::nullopt},
      {"nothing requested", running("a", "DE"), "", std::nullopt},
      {"blanks requested count as nothing", running("a", "DE"), " \t ", std::nullopt},
      {"requested country trimmed like the engine's input", running("a", "US"), " us ", std::nullopt},
      {"ideographic space trimmed", running("a", "US"), "\u3000us\u00a0", std::nullopt},
      {"line break is not a blank", running("a", "US"), "us\n", kExitMismatchCode},
      {"other country", running("a", "DE"), "US", kExitMismatchCode},
      {"three letters", running("a", "USA"), "", kExitUnverifiedCode},
      {"one letter", running("a", "U"), "", kExitUnverifiedCode},
      {"empty country", running("a", ""), "", kExitUnverifiedCode},
      {"null country", running("a", nullptr), "", kExitUnverifiedCode},
      {"two letters with a combining mark are two characters", running("a", "e\u0301s"), "", std::nullopt},
      {"one letter plus combining mark is one character", running("a", "e\u0301"), "", kExitUnverifiedCode},
      {"flag emoji is one character", running("a", "\U0001F1FA\U0001F1F8"), "", kExitUnverifiedCode},
      {"two CJK characters", running("a", "美国"), "", std::nullopt},
      {"three CJK characters", running("a", "美国人"), "", kExitUnverifiedCode},
      {"empty candidate", running("", "DE"), "", kExitUnverifiedCode},
      {"candidate not text", running(7, "DE"), "", kExitUnverifiedCode},
      {"missing candidate", json{{"running", true}, {"exitCountryCode", "DE"}}, "", kExitUnverifiedCode},
      {"not running", json{{"running", false}, {"candidateId", "a"}, {"exitCountryCode", "DE"}}, "",
       kExitUnverifiedCode},
      {"running as a number", json{{"running", 1}, {"candidateId", "a"}, {"exitCountryCode", "DE"}}, "",
       kExitUnverifiedCode},
      {"empty document", json::object(), "", kExitUnverifiedCode},
      {"not an object", json::array(), "", kExitUnverifiedCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Normalising here mirrors the caller: " us " and the ideographic-space form both become a
      // match for "US", while "us\n" is not trimmed to one and gets the mismatch code.
      verify_exit(c.status, CountryCode::normalise(c.requested));
      // Reached only when verify_exit returned; a case that expects a code fails here with
      // "passed".
      EXPECT_FALSE(c.code) << "passed";
    } catch (const DaemonError& error) {
      // Stops this case when an error came that the table did not expect, before *c.code is
      // dereferenced.
      ASSERT_TRUE(c.code) << error.what();
      EXPECT_EQ(error.code(), *c.code);
      // Both verification failures share one domain; daemon_error and runtime_error below use
      // others.
      EXPECT_EQ(error.domain(), "com.halvoran.cloud.macos.vpn");
      // The text follows the code: one fixed text for an unverified exit, another for a mismatch.
      EXPECT_STREQ(error.what(), *c.code == kExitUnverifiedCode
                                     ? "QuorCore 未完成出口验证"
                                     : "实际出口与所选国家或地区不一致，请重试或选择极速模式");
    }
  }
}

TEST(DaemonErrors, DomainsAndCodes) {
  const auto daemon = daemon_error("连接配置不完整");
  EXPECT_EQ(daemon.domain(), "com.halvoran.cloud.macos.quorcore");
  EXPECT_EQ(daemon.code(), 3001);
  EXPECT_STREQ(daemon.what(), "连接配置不完整");
  const auto runtime = runtime_error("QuorCore startup timed out");
  EXPECT_EQ(runtime.domain(), "com.halvoran.quorvelin.quorcore");
  EXPECT_EQ(runtime.code(), 2001);
  const auto cancelled = cancelled_error();
  EXPECT_EQ(cancelled.domain(), "com.halvoran.cloud.macos.vpn");
  EXPECT_EQ(cancelled.code(), -999);
  EXPECT_STREQ(cancelled.what(), "连接已取消");
  // posix_error keeps the errno value as its code and uses the system's description of it as its
  // text.
  const auto posix = posix_error(ENOENT);
  EXPECT_EQ(posix.code(), ENOENT);
  EXPECT_STREQ(posix.what(), "No such file or directory");
}

}  // namespace
}  // namespace qv::helper
