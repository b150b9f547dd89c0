// The "Couldn't connect" alert's body in each language: known failures in
// the alert's language, the engine hint, and never an internal service name
// or a library's text after a colon.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/native/texts/failure_alert_text.h"

namespace qv::native {
namespace {

constexpr int kZh = 0, kEn = 1, kRu = 2, kAr = 3, kTr = 4, kVi = 5;

TEST(FailureAlertText, SaysTheFailureInTheAlertsLanguage) {
  struct Case {
    const char* failure;
    int language;
    const char* body;
  } cases[] = {
      // The account service out of reach, with curl's text after the colon.
      {"连接 PQS05 服务失败：Could not resolve host: api.example", kEn,
       "Couldn't reach the Quorvelin service. Check your network and try again."},
      {"连接 PQS05 服务失败：Could not resolve host: api.example", kZh, "无法连接 Quorvelin 服务，请检查网络后重试。"},
      {"连接 PQS05 服务失败：SSL connect error", kRu,
       "Не удалось связаться с сервисом Quorvelin. Проверьте сеть и повторите попытку."},
      {"连接 PQS05 服务失败：", kAr, "تعذر الوصول إلى خدمة Quorvelin. تحقق من الشبكة وحاول مجددًا."},
      {"VPN 设置未完成，请重试（127/0）", kTr, "VPN kurulumu tamamlanmadı. Lütfen tekrar deneyin."},
      // Nobody on the daemon's socket: what is wrong and what to do.
      {"VPN 服务未运行，请重启电脑或重新安装 Quorvelin 后重试", kEn,
       "The VPN service is not running. Restart your computer or reinstall Quorvelin, then try again."},
      {"VPN 服务未运行，请重启电脑或重新安装 Quorvelin 后重试", kZh, "VPN 服务未运行，请重启电脑或重新安装 Quorvelin 后重试"},
      {"VPN 服务未运行，请重启电脑或重新安装 Quorvelin 后重试", kVi,
       "Dịch vụ VPN không chạy. Hãy khởi động lại máy tính hoặc cài đặt lại Quorvelin rồi thử lại."},
      {"暂无可用套餐，请刷新账户或订阅", kVi, "Chưa có gói khả dụng. Hãy làm mới tài khoản hoặc đăng ký."},
      {"读取账户配置失败：HTTP 502", kEn, "Couldn't load your account settings"},
      // The engine's own words become the hint.
      {"QuorCore 启动失败（iOS socket binding: ENETDOWN）", kEn,
       "Check your internet connection and try again, or select Fast mode."},
      {"QuorCore 启动失败", kZh, "请检查网络后重试，或选择极速模式。"},
      // Unknown: Chinese up to its colon; elsewhere a plain sentence.
      {"规则包哈希不一致", kZh, "规则包哈希不一致"},
      {"更新包下载失败：HTTP 404 Not Found", kZh, "更新包下载失败"},
      {"规则包哈希不一致", kEn, "The connection did not complete. Please try again."},
      {"some service text: with detail", kAr, "لم يكتمل الاتصال. يُرجى المحاولة مجددًا."},
      {"", kZh, "连接未完成，请重试"},
      // An index out of range is English.
      {"规则包哈希不一致", 9, "The connection did not complete. Please try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failure) + " / " + std::to_string(c.language));
    const std::string body = failure_alert_body(c.failure, c.language);
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(body.find("PQS05"), std::string::npos);
  }
}

// The engine's failure offers the region page's fallback choice: the alert
// names it as that page does ("极速模式", "Fast mode", …), in every language,
// read from the page's own translation table.
TEST(FailureAlertText, NamesTheFallbackChoiceAsTheRegionPageDoes) {
  std::ifstream in(QV_PAGE_TRANSLATIONS);
  ASSERT_TRUE(in) << QV_PAGE_TRANSLATIONS;
  const nlohmann::json table = nlohmann::json::parse(in);
  nlohmann::json names;
  for (const auto& row : table.at("general")) {
    if (row.at(0) == "极速模式") names = row;
  }
  ASSERT_EQ(names.size(), 6u) << "the region page's row for 极速模式";
  for (int language = kZh; language <= kVi; ++language) {
    const std::string name = names.at(language);
    SCOPED_TRACE(name);
    EXPECT_NE(failure_alert_body("QuorCore 启动失败", language).find(name), std::string::npos)
        << failure_alert_body("QuorCore 启动失败", language);
  }
}

}  // namespace
}  // namespace qv::native
