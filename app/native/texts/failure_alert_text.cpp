/*
 * Turns a connect failure's text into a short alert body in one language. failure_alert_body
 * checks, in this order: "QuorCore" anywhere in the text, then the first table row whose
 * starts_with is a prefix of the text, then, for Chinese only, the text before the first colon. If
 * none of these applies it uses kNotCompleted. The language index picks the column of whichever
 * row is chosen.
 */
#include "app/native/texts/failure_alert_text.h"

#include <algorithm>
#include <array>

#include "app/native/texts/language.h"
#include "app/native/texts/native_texts.h"

namespace qv::native {

namespace {

// body holds one sentence per language, in the index order that failure_alert_body uses.
struct KnownFailure {
  std::string_view starts_with;  // the failure text, or its beginning
  LocalText body;
};

// The failures a connect attempt meets most: the account service out of
// reach, no plan, the configuration, the daemon's refusals.
constexpr std::array kKnown = {
    KnownFailure{"连接 PQS05 服务失败",
                 {"无法连接 Quorvelin 服务，请检查网络后重试。",
                  "Couldn't reach the Quorvelin service. Check your network and try again.",
                  "Не удалось связаться с сервисом Quorvelin. Проверьте сеть и повторите попытку.",
                  "تعذر الوصول إلى خدمة Quorvelin. تحقق من الشبكة وحاول مجددًا.",
                  "Quorvelin hizmetine ulaşılamadı. Ağınızı kontrol edip tekrar deneyin.",
                  "Không thể kết nối dịch vụ Quorvelin. Hãy kiểm tra mạng rồi thử lại."}},
    KnownFailure{"暂无可用套餐，请刷新账户或订阅",
                 {"暂无可用套餐，请刷新账户或订阅",
                  "No active plan. Refresh your account or subscribe.",
                  "Нет активного тарифа. Обновите аккаунт или оформите подписку.",
                  "لا توجد باقة فعالة. حدّث حسابك أو اشترك.",
                  "Etkin paket yok. Hesabınızı yenileyin veya abone olun.",
                  "Chưa có gói khả dụng. Hãy làm mới tài khoản hoặc đăng ký."}},
    KnownFailure{"读取账户配置失败",
                 {"读取账户配置失败",
                  "Couldn't load your account settings",
                  "Не удалось загрузить настройки аккаунта",
                  "تعذر تحميل إعدادات الحساب",
                  "Hesap ayarları yüklenemedi",
                  "Không thể tải cấu hình tài khoản"}},
    KnownFailure{"所选国家和地区暂无可用线路",
                 {"所选国家和地区暂无可用线路",
                  "No routes are available in the selected country or region",
                  "В выбранной стране или регионе нет доступных маршрутов",
                  "لا توجد مسارات متاحة في البلد أو المنطقة المحددة",
                  "Seçilen ülke veya bölgede kullanılabilir hat yok",
                  "Quốc gia hoặc khu vực đã chọn chưa có tuyến khả dụng"}},
    KnownFailure{"实际出口与所选国家或地区不一致",
                 {"实际出口与所选国家或地区不一致，请重试或选择极速模式",
                  "The actual exit differs from the selected country or region. Try again or choose Fast mode.",
                  "Фактический выход не совпадает с выбранной страной или регионом. Повторите попытку или выберите быстрый режим.",
                  "المخرج الفعلي لا يطابق البلد أو المنطقة المحددة. حاول مجددًا أو اختر الوضع السريع.",
                  "Gerçek çıkış seçilen ülke veya bölgeyle uyuşmuyor. Tekrar deneyin veya Hızlı modu seçin.",
                  "Điểm ra thực tế khác quốc gia hoặc khu vực đã chọn. Hãy thử lại hoặc chọn Chế độ Nhanh."}},
    KnownFailure{"VPN 服务暂不可用",
                 {"VPN 服务暂不可用，请重新连接",
                  "The VPN service is unavailable. Please connect again.",
                  "Служба VPN недоступна. Подключитесь снова.",
                  "خدمة VPN غير متاحة. يُرجى الاتصال مجددًا.",
                  "VPN hizmeti kullanılamıyor. Lütfen yeniden bağlanın.",
                  "Dịch vụ VPN không khả dụng. Vui lòng kết nối lại."}},
    KnownFailure{"VPN 服务未运行",
                 {"VPN 服务未运行，请重启电脑或重新安装 Quorvelin 后重试",
                  "The VPN service is not running. Restart your computer or reinstall Quorvelin, then try again.",
                  "Служба VPN не запущена. Перезагрузите компьютер или переустановите Quorvelin и повторите попытку.",
                  "خدمة VPN لا تعمل. أعد تشغيل الكمبيوتر أو أعد تثبيت Quorvelin، ثم حاول مجددًا.",
                  "VPN hizmeti çalışmıyor. Bilgisayarınızı yeniden başlatın veya Quorvelin'i yeniden yükleyin, ardından tekrar deneyin.",
                  "Dịch vụ VPN không chạy. Hãy khởi động lại máy tính hoặc cài đặt lại Quorvelin rồi thử lại."}},
    KnownFailure{"VPN 设置未完成",
                 {"VPN 设置未完成，请重试",
                  "VPN setup did not finish. Please try again.",
                  "Настройка VPN не завершена. Повторите попытку.",
                  "لم يكتمل إعداد VPN. يُرجى المحاولة مجددًا.",
                  "VPN kurulumu tamamlanmadı. Lütfen tekrar deneyin.",
                  "Thiết lập VPN chưa hoàn tất. Vui lòng thử lại."}},
};

// Any other failure outside Chinese.
constexpr LocalText kNotCompleted = {
    "连接未完成，请重试",
    "The connection did not complete. Please try again.",
    "Подключение не завершено. Повторите попытку.",
    "لم يكتمل الاتصال. يُرجى المحاولة مجددًا.",
    "Bağlantı tamamlanmadı. Lütfen tekrar deneyin.",
    "Kết nối chưa hoàn tất. Vui lòng thử lại."};

// The text before the first colon (full-width or ASCII), without blanks at its end.
std::string_view before_colon(std::string_view text) {
  // Starting at the full length keeps a text with no colon whole: find returns npos, and min keeps
  // the smaller cut.
  std::size_t cut = text.size();
  // The full-width colon is a multi-byte UTF-8 sequence that find matches as bytes; whichever
  // colon comes first sets the cut.
  for (std::string_view colon : {std::string_view("："), std::string_view(":")}) {
    cut = std::min(cut, text.find(colon));
  }
  std::string_view head = text.substr(0, cut);
  while (!head.empty() && (head.back() == ' ' || head.back() == '\t')) head.remove_suffix(1);
  // Only ASCII spaces and tabs are trimmed: "abc \t: detail" gives "abc", and ": detail" gives an
  // empty view.
  return head;
}

}  // namespace

std::string failure_alert_body(std::string_view failure, int language) {
  // A language that is negative or not below kLanguageCount falls back to index 1, the English
  // column.
  const std::size_t index = language >= 0 && language < static_cast<int>(kLanguageCount) ? static_cast<std::size_t>(language) : 1;
  // The engine check comes first and matches anywhere in the text, so it wins even over a failure
  // that also starts with a known prefix.
  if (failure.find("QuorCore") != std::string_view::npos) return std::string(texts::kEngineFailureHint[index]);
  for (const KnownFailure& known : kKnown) {
    // Comparing a prefix of the failure matches the bare text and the text with a colon suffix
    // alike. substr clips to the failure's length, so a shorter failure does not match. The first
    // matching row wins.
    if (failure.substr(0, known.starts_with.size()) == known.starts_with) return std::string(known.body[index]);
  }
  const std::string_view head = before_colon(failure);
  // Chinese gets the failure's own head: with language 0, "abc：detail" gives "abc", while
  // "：detail" has an empty head and falls through.
  if (index == 0 && !head.empty()) return std::string(head);
  // Every other language gets the generic sentence, and so does Chinese, as kNotCompleted[0], when
  // the head is empty.
  return std::string(kNotCompleted[index]);
}

}  // namespace qv::native
